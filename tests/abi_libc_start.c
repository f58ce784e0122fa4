/* The armhf start-up shim (compat/LibcStart.c) in a program of its own:
 * two constructors, each run once, in order, with the program's arguments
 * and environment, then main, then an atexit handler. The status tells
 * which part went wrong: 0 all ran, 3 the handler never ran (main's own
 * value), 4 a constructor ran other than once or out of order, 5 a
 * constructor saw other arguments. */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int first, second, order, args_seen = 1;

static void Check(int argc, char** argv, char** envp)
{
    if (argc != 2 || argv == NULL || strcmp(argv[1], "start") != 0 || envp == NULL ||
        getenv("TQSER_START_CHECK") == NULL || strcmp(getenv("TQSER_START_CHECK"), "yes") != 0)
        args_seen = 0;
}

/* With a priority: first in the array, before the start files' entry. */
__attribute__((constructor(101))) static void First(int argc, char** argv, char** envp)
{
    Check(argc, argv, envp);
    first++;
    order = order * 10 + 1;
}

/* Without a priority: after the start files' own entry, last in the array. */
__attribute__((constructor)) static void Second(int argc, char** argv, char** envp)
{
    Check(argc, argv, envp);
    second++;
    order = order * 10 + 2;
}

static void AtExit(void)
{
    if (first != 1 || second != 1 || order != 12)
        _exit(4);
    _exit(args_seen ? 0 : 5);
}

int main(void)
{
    if (atexit(AtExit) != 0)
        return 6;
    return 3;
}
