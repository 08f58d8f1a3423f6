/* A C99 application of the client library: its texts, a refused plan's details, and the
 * system's message for an error code. Prints what it found; exits 0 when all is as expected. */
#include <stdio.h>
#include <string.h>

#include <updater_client/updater_client.h>

static int failures = 0;

static void expect(int condition, const char* what) {
    if (!condition) {
        printf("FAILED: %s\n", what);
        ++failures;
    }
}

int main(void) {
    updater_plan plan = {0};
    char* backup = NULL;
    const updater_error* error = NULL;
    char message[256];

    plan.install_directory = "C:\\Program Files\\Tool";
    plan.staged_directory = "C:\\Program Files\\Tool\\staged";
    plan.version = "2.0.0";
    plan.executable_name = "Tool.exe";
    plan.status_path = "C:\\ProgramData\\Tool\\update-result.json";

    printf("updater_client %s\n", updater_version());
    expect(updater_backup_directory(&plan, &backup) == UPDATER_OK, "backup directory");
    expect(backup && strcmp(backup, "C:\\Program Files\\Tool.update-backup-2.0.0") == 0,
           "the backup path");
    printf("backup: %s\n", backup ? backup : "(none)");
    updater_free(backup);

    /* The staged directory inside the install directory: the helper's checks refuse it. */
    expect(updater_check_plan(&plan) == UPDATER_E_PLAN_REFUSED, "a refused plan");
    error = updater_last_error();
    printf("refused: %s (%s %s)\n", error->message, error->step, error->path);
    expect(strcmp(error->message, "unsafe staging") == 0, "the refusal's message");
    expect(strcmp(error->step, "checking the plan") == 0, "the refusal's step");

    expect(updater_system_message(5, message, sizeof message) > 0, "a system message");
    printf("system error 5: %s\n", message);
    return failures == 0 ? 0 : 1;
}
