// The process entry.
#include "app/run.h"

int main(int argc, char** argv) { kelvoro::run(argc, argv); }
