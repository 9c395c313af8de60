// Placeholder until the commands land.
#include "commands/commands.h"
