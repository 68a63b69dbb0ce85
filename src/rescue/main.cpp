#include "platform/platform.hpp"
#include "rescue/rescue.hpp"

int main(int argc, char** argv) {
    exit_program(rescue_main(argc, argv));
}
