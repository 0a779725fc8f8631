/* peak_memory REPORT PROGRAM ARGUMENT...: runs PROGRAM and writes to REPORT
 * its exit status (128 + the signal that ended it) and its peak resident
 * memory in kilobytes, as wait4 gives them. Forked from this small program,
 * not from a test, the peak is the program's own: a child's peak also counts
 * the pages it had before its exec. */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    pid_t child = fork();
    if (child < 0)
        return 2;
    if (child == 0) {
        execv(argv[2], argv + 2);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(child, &status, 0, &usage) != child)
        return 2;
    FILE *report = fopen(argv[1], "w");
    if (!report)
        return 2;
    fprintf(report, "%d %ld\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
            usage.ru_maxrss);
    return fclose(report) == 0 ? 0 : 2;
}
