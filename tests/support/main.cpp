// GoogleTest main of every test binary: one private system bus per process.
#include <gtest/gtest.h>

#include "private_bus.hpp"

namespace {

// GoogleTest runs no environment for --gtest_list_tests (CTest's discovery)
// or when the filter selects nothing, so listing starts no daemon.
class PrivateBusEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        const std::string failure = pexor::test::start_private_bus();
        ASSERT_TRUE(failure.empty()) << "private bus: " << failure;
    }
    void TearDown() override { pexor::test::stop_private_bus(); }
};

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new PrivateBusEnvironment);  // GoogleTest owns it
    return RUN_ALL_TESTS();
}
