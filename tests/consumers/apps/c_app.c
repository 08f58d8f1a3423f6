/* A C99 application of the client library over the DLL: its versioned structs, a refused plan's
 * option and path, a status path that names no status file, the system's message for an error
 * code, and the calls an application needs: the start-up call, the start's confirmation and the
 * one-call update. Prints what it found; exits 0 when all is as expected. */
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
    updater_plan plan = UPDATER_PLAN_INIT;
    updater_plan initialised;
    updater_start_options options = UPDATER_START_OPTIONS_INIT;
    updater_helper* helper = NULL;
    updater_last_update* last = NULL;
    char* backup = NULL;
    const updater_error* error = NULL;
    char message[256];
    updater_startup startup;
    int32_t confirmed = -1;

    plan.install_directory = "C:\\Program Files\\Tool";
    plan.staged_directory = "C:\\Program Files\\Tool\\staged";
    plan.new_version = "2.0.0";
    plan.executable_name = "Tool.exe";
    plan.status_path = "C:\\ProgramData\\Tool\\update-result.json";

    printf("updater_client %s\n", updater_version());
    expect(updater_backup_directory(&plan, &backup) == UPDATER_OK, "backup directory");
    expect(backup && strcmp(backup, "C:\\Program Files\\Tool.update-backup-2.0.0") == 0,
           "the backup path");
    printf("backup: %s\n", backup ? backup : "(none)");
    updater_free(backup);

    /* The staged directory inside the install directory: the helper's checks refuse it, and the
     * error names the option and the path that failed the rule. */
    expect(updater_check_plan(&plan) == UPDATER_E_PLAN_REFUSED, "a refused plan");
    error = updater_last_error();
    printf("refused: %s (%s, %s %s)\n", error->message, error->step, error->option, error->path);
    expect(strcmp(error->message, "unsafe staging") == 0, "the refusal's message");
    expect(strcmp(error->step, "checking the plan") == 0, "the refusal's step");
    expect(strcmp(error->option, "--staged-directory") == 0, "the refusal's option");
    expect(strcmp(error->path, "C:\\Program Files\\Tool\\staged") == 0, "the refusal's path");

    /* The _init function gives what the macro gives; a struct of a later version is refused. */
    memset(&initialised, 0xA5, sizeof initialised);
    expect(updater_plan_init(&initialised, UPDATER_PLAN_VERSION) == UPDATER_OK &&
               initialised.version == UPDATER_PLAN_VERSION &&
               initialised.install_directory == NULL && initialised.silent == 0,
           "updater_plan_init");
    options.version = UPDATER_START_OPTIONS_VERSION + 1;
    expect(updater_start_update(&plan, &options, &helper) == UPDATER_E_INVALID_ARGUMENT &&
               helper == NULL,
           "start options of a version this library does not know");
    printf("later options: %s\n", updater_last_error()->message);

    /* A misspelt status path is refused, not read as "no update". */
    expect(updater_inspect_last_update_at("C:\\ProgramData\\Tool\\update-results.json", "1.0.0",
                                          &last) == UPDATER_E_INVALID_ARGUMENT &&
               last == NULL,
           "a misspelt status path");
    printf("misspelt status path: %s\n", updater_last_error()->message);

    /* A start with no update behind it is told nothing new, and no helper waits for its word. */
    memset(&startup, 0xA5, sizeof startup);
    expect(updater_handle_startup("C:\\ProgramData\\Consumer\\update-result.json", "1.0.0", NULL, 0,
                                  &startup) == UPDATER_OK &&
               startup.outcome == UPDATER_STARTUP_NOTHING_NEW && startup.exit_now == 0 &&
               startup.last == NULL,
           "nothing new at a start");
    expect(updater_confirm_started("C:\\ProgramData\\Consumer\\update-result.json", &confirmed) ==
                   UPDATER_OK &&
               confirmed == 0,
           "no helper waits for a confirmation");
    /* The one-call update refuses a staged tree that is not there, naming the step, and starts
     * nothing. */
    expect(updater_apply_update(&plan, NULL, 1000) == UPDATER_E_SYSTEM &&
               strcmp(updater_last_error()->step, "checking the staged tree") == 0,
           "the one-call update's error");
    printf("one-call update: %s (%s %s)\n", updater_last_error()->message,
           updater_last_error()->step, updater_last_error()->path);

    expect(updater_system_message(5, message, sizeof message) > 0, "a system message");
    printf("system error 5: %s\n", message);
    return failures == 0 ? 0 : 1;
}
