// Pemu10: the desktop program (Kivo2App.h).
#include "app/shell/qt/Kivo2App.h"

int main(int argc, char** argv) { return Kivo2App::Run(argc, argv); }
