#include "app/app.h"

int main(int argc, char** argv) { return korvi::app::Main(argc, argv); }
