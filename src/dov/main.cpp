#include "dov/run.hpp"

int main(int argc, char** argv) {
    dov_main(argc, argv);
}
