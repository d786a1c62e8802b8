// pexor-client's entry point. The run lives in the client's objects, which
// the tests link as well.
#include "client.hpp"

int main(int argc, char **argv) { return pexor_client::run(argc, argv); }
