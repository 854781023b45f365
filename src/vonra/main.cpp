// vonra: the console program. Its entry only runs the command tree.
#include "cli/root.h"

int main(int argc, char** argv) {
  return vonra::cli::Execute(argc, argv);
}
