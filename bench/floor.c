/* The process floor of the start-up benchmark: a C program that prints one
   line and exits, the least any command-line tool can cost. */
#include <stdio.h>

int main(void) {
    puts("Version: 0.7.0");
    return 0;
}
