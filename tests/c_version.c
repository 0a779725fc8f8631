/* The headers' version macros, the library's version query and the project's
 * version (PAVI_PROJECT_VERSION, given by the build) say one version. */
#include <pavi.h>

#include <stdio.h>
#include <string.h>

int main(void)
{
    char from_numbers[32];
    const char *version = PV_version();

    snprintf(from_numbers, sizeof from_numbers, "%d.%d.%d", PAVI_VERSION_MAJOR, PAVI_VERSION_MINOR,
             PAVI_VERSION_PATCH);
    printf("macros %s, string %s, PV_version %s, project %s\n", from_numbers, PAVI_VERSION_STRING,
           version ? version : "(null)", PAVI_PROJECT_VERSION);
    if (version && strcmp(version, PAVI_VERSION_STRING) == 0 &&
        strcmp(from_numbers, PAVI_VERSION_STRING) == 0 &&
        strcmp(PAVI_VERSION_STRING, PAVI_PROJECT_VERSION) == 0)
        puts("versions agree");
    return 0;
}
