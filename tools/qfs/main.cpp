// qfs: a command-line host of the file-system module.
#include <cstdio>

#include "rung0/commandline.h"
#include "rung0/dbg.h"
#include "rung0/platform.h"

int main(int argc, char** argv) {
  CommandLine_Rung0()->CreateCmdLine(argc, argv);
  Msg("qfs: host runtime up (%.3f s), command line \"%s\"\n", Plat_FloatTime(), Plat_GetCommandLine());
  return 0;
}
