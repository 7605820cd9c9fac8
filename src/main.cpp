#include "korvelith_lib/shell/app.hpp"

int main(int argc, char** argv) { return korvelith_lib::run(argc, argv); }
