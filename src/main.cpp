#include "cli/app.h"

int main(int argc, char** argv) { return korvid::cli::Main(argc, argv); }
