/*
 * Passes the arguments, once take_arguments has had them, to dov_main, which exits itself.
 */
#include "dov/run.hpp"
#include "platform/platform.hpp"

int main(int argc, char** argv) {
    take_arguments(&argc, &argv);
    dov_main(argc, argv);
}
