#include "desktop/app.hpp"

int main(int argc, char** argv) { return veldan::desktop::run_app(argc, argv); }
