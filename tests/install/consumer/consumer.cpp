// Uses the C++ face with no service around.
#include <pexor/subscriber.hpp>

#include <cstdio>

int main() {
    pexor::Subscriber subscriber;
    const pexor::Result result = subscriber.create(0, [](pexor::Detections, pexor::Subscriber &) {});
    std::printf("c++ consumer: create %d, %s\n", result.code(), subscriber.empty() ? "empty" : "held");
    return 0;
}
