/* The application's half of an update with updater.exe, as a C API: describe the plan, check it
 * with the helper's own rules, start the helper the safe way, wait for its "ready" before exiting,
 * and on the next start find out what became of the update.
 *
 * C99 or later, and C++. No Windows header comes in. Texts are UTF-8 and NUL-terminated; paths
 * are absolute. Every fallible function returns an updater_status: UPDATER_OK, or a code whose
 * details (the system's error code and message, the step and the path it concerned) are in
 * updater_last_error() on the same thread. Nothing here throws, and no C++ type crosses the
 * boundary. Texts the library allocates for the caller are freed with updater_free.
 *
 * The structs a caller fills in (updater_plan, updater_start_options) carry their version first:
 * start each from its _INIT macro or its _init function, then set the members. A later library
 * reads only the members of the version the caller was built with, so it can grow them without
 * the caller being rebuilt; a version it does not know is UPDATER_E_INVALID_ARGUMENT.
 *
 * Every call that waits or touches the disk blocks: call them off the UI thread. */
#ifndef UPDATER_CLIENT_H
#define UPDATER_CLIENT_H

#include <stddef.h>
#include <stdint.h>

/* A program for another system fails here, when it is compiled, not when it is linked. */
#if !defined(_WIN32)
#error "updater_client.h: the client library is a Windows library (updater_client.dll)"
#endif

#if defined(UPDATER_CLIENT_STATIC)
#define UPDATER_API
#elif defined(UPDATER_CLIENT_BUILDING)
#define UPDATER_API __declspec(dllexport)
#else
#define UPDATER_API __declspec(dllimport)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* What a call came to. */
typedef int32_t updater_status;
enum {
    UPDATER_OK = 0,
    UPDATER_E_INVALID_ARGUMENT = 1, /* a required pointer or handle was NULL, a struct's version
                                       is unknown, or a status path is none (message says which) */
    UPDATER_E_SYSTEM = 2,           /* the system refused: system_code is its error code as it
                                       came (5 access denied, 1223 elevation declined, ...) */
    UPDATER_E_PLAN_REFUSED = 3,     /* the helper's own plan checks refused the plan: message is
                                       the refusal ("unsafe backup", ... docs/command-line.md) */
    UPDATER_E_UPDATE_UNDER_WAY = 4, /* another update of the installation or its status file
                                       runs */
    UPDATER_E_UNSAFE_LOG = 5,       /* the helper would not write its log there */
    UPDATER_E_NO_PLACE_FOR_HELPER_COPY = 6, /* the helper lies inside the update and no place
                                               outside it takes a copy */
    UPDATER_E_STARTED_WITHOUT_HANDLE = 7,   /* the shell started the elevated helper but kept its
                                               handle: the helper may run */
    UPDATER_E_HELPER_STILL_RUNNING = 8,     /* the wait for the helper's end timed out */
    UPDATER_E_REFUSED = 9,                  /* a path the helper's rules refuse outside the plan's
                                               check (message says which) */
    UPDATER_E_OUT_OF_MEMORY = 10,
    UPDATER_E_INTERNAL = 11,          /* a fault of the library itself */
    UPDATER_E_RELOCATION_FAILED = 12, /* elevated, the helper could not move out of the install
                                         directory: nothing was started */
    UPDATER_E_RELOCATION_NOT_FOLLOWED = 13, /* elevated, the helper ended without handing over
                                               its relocated copy: a copy may run */
    UPDATER_E_PLAN_UNKNOWN = 14,    /* updater_inspect_last_update_at found a status file but no
                                      outcome record: use updater_inspect_last_update with the plan */
    UPDATER_E_LOCK_BLOCKED = 15,    /* a program that is not a helper holds the lock of the
                                       installation or of its status file, or something that is not a
                                       lock stands at its name: every helper would be held off; path
                                       names it, message says which */
    UPDATER_E_HELPER_NOT_READY = 16 /* updater_apply_update: the helper failed, ended or was not
                                       ready in time before the swap (message says which): keep
                                       running */
};

/* The details of the last failed call on this thread. Every text is UTF-8, never NULL, and valid
 * until the next call of this library on the same thread. */
typedef struct updater_error {
    updater_status code;  /* UPDATER_OK when the last call succeeded */
    uint32_t system_code; /* UPDATER_E_SYSTEM: the Win32 error code as it came; else 0 */
    const char* message;  /* the fixed message, or the system's text for system_code */
    const char* step;     /* what the library was doing: "checking the plan", "starting the
                             helper", ... ("" when no step had begun) */
    const char* path;     /* the path that step concerned, or "": for a refused plan, the path
                             that failed the rule (none for the version or the executable name) */
    const char* option;   /* a refused plan: the helper's option whose value failed the rule
                             ("--staged-directory", "--backup-directory", "--version", ...,
                             docs/command-line.md); else "" */
} updater_error;
UPDATER_API const updater_error* updater_last_error(void);

/* The system's message for a Win32 error code, in UTF-8 without a trailing line break, as much as
 * fits into `buffer` (always NUL-terminated when capacity > 0). Returns the message's whole length
 * in bytes, 0 when the system has none. */
UPDATER_API size_t updater_system_message(uint32_t system_code, char* buffer, size_t capacity);

/* The library's version, "1.0.0": the same as updater.exe's. */
UPDATER_API const char* updater_version(void);

/* Frees a text the library allocated (NULL is ignored). */
UPDATER_API void updater_free(void* text);

/* What to update. A NULL text counts as an empty one. Keep the status file outside the install
 * and staged directories (the helper refuses it inside them). Start it from UPDATER_PLAN_INIT
 * or updater_plan_init; `version` is the struct's, `new_version` the update's. */
typedef struct updater_plan {
    uint32_t version;              /* UPDATER_PLAN_VERSION */
    const char* install_directory; /* the directory the application runs from */
    const char* staged_directory;  /* the complete new version */
    const char* new_version;       /* the new version: digits.digits.digits */
    const char* executable_name;   /* the application's executable, "Tool.exe" */
    const char* status_path;       /* ...\update-result.json */
    int32_t silent;                /* nonzero: no progress window */
} updater_plan;
#define UPDATER_PLAN_VERSION 1
#define UPDATER_PLAN_INIT                                                                          \
    { UPDATER_PLAN_VERSION, NULL, NULL, NULL, NULL, NULL, 0 }
/* Sets `*plan` as UPDATER_PLAN_INIT does for `version` (UPDATER_PLAN_VERSION, or an earlier one):
 * UPDATER_E_INVALID_ARGUMENT for a version this library does not know. */
UPDATER_API updater_status updater_plan_init(updater_plan* plan, uint32_t version);

/* The one backup path the helper accepts: the install directory (without a trailing separator)
 * followed by ".update-backup-" and the version. `*out` is freed with updater_free. */
UPDATER_API updater_status updater_backup_directory(const updater_plan* plan, char** out);
/* Where the helper's log goes unless told otherwise: update-log.txt beside the status file. */
UPDATER_API updater_status updater_default_log_path(const updater_plan* plan, char** out);
/* The whole command line that starts `helper_path` for an update of process `process_id`, or for
 * a recovery, each argument quoted so that the helper's splitter gives it back unchanged; with
 * --log-file `log_path` unless it is NULL or empty. For starting the helper by hand. */
UPDATER_API updater_status updater_update_command_line(const char* helper_path,
                                                       const updater_plan* plan,
                                                       uint32_t process_id, const char* log_path,
                                                       char** out);
UPDATER_API updater_status updater_recovery_command_line(const char* helper_path,
                                                         const updater_plan* plan,
                                                         const char* log_path, char** out);

/* The helper's own plan checks over the real file system: UPDATER_E_PLAN_REFUSED with its
 * refusal, or UPDATER_E_SYSTEM for a path that could not be resolved. */
UPDATER_API updater_status updater_check_plan(const updater_plan* plan);

enum {
    /* An elevated start would use a status folder this user (and so any standard user) may
     * write: a user could hold off the updates or leave records there. A per-machine
     * installation's status folder is made by the installer, written by administrators only. */
    UPDATER_WARNING_STATUS_FOLDER_USER_WRITABLE = 1
};
/* What a plan that passes the checks may still get wrong for a start with `elevation`
 * (UPDATER_ELEVATION_*): `*warnings` is 0 or UPDATER_WARNING_* bits. */
UPDATER_API updater_status updater_plan_warnings(const updater_plan* plan, int32_t elevation,
                                                 uint32_t* warnings);

enum {
    UPDATER_ELEVATION_WHEN_NEEDED = 0, /* when the install directory or its parent is not
                                          writable by this user */
    UPDATER_ELEVATION_NEVER = 1,       /* with this process's rights */
    UPDATER_ELEVATION_ALWAYS = 2       /* always ask ("runas") */
};

/* What the progress window says instead of its built-in texts; each NULL or "" keeps the
 * built-in one. */
typedef struct updater_window_texts {
    const char* title;            /* the window's caption (taskbar, task switcher) */
    const char* monogram;         /* the letters in the accent square */
    const char* product_name;     /* the large name beside the monogram */
    const char* subtitle;         /* the small line under the name */
    const char* heading;          /* the line above the status text */
    const char* closing_text;     /* the status while the application closes */
    const char* updating_text;    /* while the files are replaced */
    const char* starting_text;    /* while the new version starts */
    const char* rollback_text;    /* while the old version is put back */
    const char* session_end_text; /* what the system shows a user who shuts down or signs out
                                     while the installation is swapped */
} updater_window_texts;

/* How to start the helper. UPDATER_START_OPTIONS_INIT (or updater_start_options_init) and
 * helper_path set is the usual choice: each member left as they set it changes nothing. */
typedef struct updater_start_options {
    uint32_t version;        /* UPDATER_START_OPTIONS_VERSION */
    const char* helper_path; /* updater.exe as shipped; may lie inside the install directory */
    uint32_t process_id;     /* the process the helper waits for; 0: this process */
    int32_t elevation;       /* UPDATER_ELEVATION_* */
    int32_t no_log;          /* nonzero: the helper writes no diagnostic log */
    const char* log_path;    /* where it writes it; NULL or "": updater_default_log_path */
    updater_window_texts window_texts;
    int32_t relaunch_after_rollback; /* nonzero: once the old version is put back after a failed
                                        update or by a recovery, it is started again */
    const char* relaunch_argument;   /* with it: its one argument; NULL or "": none */
} updater_start_options;
#define UPDATER_START_OPTIONS_VERSION 1
#define UPDATER_START_OPTIONS_INIT                                                                 \
    {                                                                                              \
        UPDATER_START_OPTIONS_VERSION, NULL, 0, UPDATER_ELEVATION_WHEN_NEEDED, 0, NULL,            \
            {NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL}, 0, NULL                  \
    }
/* Sets `*options` as UPDATER_START_OPTIONS_INIT does for `version` (UPDATER_START_OPTIONS_VERSION,
 * or an earlier one): UPDATER_E_INVALID_ARGUMENT for a version this library does not know. */
UPDATER_API updater_status updater_start_options_init(updater_start_options* options,
                                                      uint32_t version);

/* A started helper. Closing it closes the library's handle; the helper runs on. */
typedef struct updater_helper updater_helper;

/* Checks the plan and the log's path, refuses while another update of the installation runs,
 * decides on elevation, copies the helper out of the update's directories when it lies inside
 * them (elevated: never; the shipped helper starts in place and relocates itself into a folder
 * only administrators can write, and the handle follows that copy), sets the last update's
 * status file and log aside (put back if the start fails), and starts the helper in the system
 * directory with no inherited handle. On UPDATER_OK `*helper` is
 * a handle to close with updater_helper_close; call updater_helper_wait_for_ready next and exit
 * once it says ready. See docs/client-library.md for each step. */
UPDATER_API updater_status updater_start_update(const updater_plan* plan,
                                                const updater_start_options* options,
                                                updater_helper** helper);
/* Starts the helper with --recover for the plan of an interrupted update. Its exit code
 * (updater_helper_wait_for_exit): 0 nothing needed restoring, 1 the old version was put back,
 * 3 nothing restored and nothing of the installation touched. */
UPDATER_API updater_status updater_start_recovery(const updater_plan* plan,
                                                  const updater_start_options* options,
                                                  updater_helper** helper);
UPDATER_API void updater_helper_close(updater_helper* helper);

UPDATER_API uint32_t updater_helper_process_id(const updater_helper* helper);
/* Where the helper runs from (the one given, its copy, or elevated its relocated copy), and its
 * log ("" for none). Valid while the handle is open. */
UPDATER_API const char* updater_helper_executable_path(const updater_helper* helper);
UPDATER_API const char* updater_helper_log_path(const updater_helper* helper);
UPDATER_API int32_t updater_helper_copied(const updater_helper* helper);
UPDATER_API int32_t updater_helper_elevated(const updater_helper* helper);

enum {
    UPDATER_READY = 0,    /* its ready marker is written and it runs: exit now */
    UPDATER_FAILED = 1,   /* a failed marker: reason says where (helper_validation: refused) */
    UPDATER_EXITED = 2,   /* the helper ended without a failed marker of its own */
    UPDATER_TIMED_OUT = 3 /* neither within the limit; the helper may still run */
};
typedef struct updater_wait_result {
    int32_t readiness;     /* UPDATER_READY, ... */
    int32_t has_exit_code; /* nonzero when exit_code holds the helper's exit code */
    uint32_t exit_code;
    const char* reason; /* UPDATER_FAILED: the marker's reason; else "". Valid until the
                           handle's next wait or its close */
} updater_wait_result;
/* Polls the status file and the helper until its ready marker while it runs, a failed marker or
 * its end, at most `limit_ms` milliseconds. Only a marker the helper wrote counts. */
UPDATER_API updater_status updater_helper_wait_for_ready(updater_helper* helper, uint32_t limit_ms,
                                                         updater_wait_result* result);
/* Waits at most `limit_ms` for the helper's end: its exit code, or
 * UPDATER_E_HELPER_STILL_RUNNING. */
UPDATER_API updater_status updater_helper_wait_for_exit(updater_helper* helper, uint32_t limit_ms,
                                                        uint32_t* exit_code);

enum {
    UPDATER_OUTCOME_NONE = 0,            /* no status file and no backup */
    UPDATER_OUTCOME_SUCCEEDED = 1,       /* the new version is the one running */
    UPDATER_OUTCOME_FAILED = 2,          /* a failed marker: reason names the stage */
    UPDATER_OUTCOME_UNDER_WAY = 3,       /* a helper holds the installation */
    UPDATER_OUTCOME_INTERRUPTED = 4,     /* a ready marker or a backup and no helper: recover */
    UPDATER_OUTCOME_NEEDS_ATTENTION = 5, /* touch nothing; leave it to a person */
    UPDATER_OUTCOME_UNTRUSTED = 6        /* the outcome record beside the status file is not this
                                            application's (another status file, installation or
                                            executable): nothing of it is handed out */
};
/* What became of the last update, as found on the next start. */
typedef struct updater_last_update updater_last_update;
/* `running_version` is the version of the application asking. Free `*last` with
 * updater_last_update_free. */
UPDATER_API updater_status updater_inspect_last_update(const updater_plan* plan,
                                                       const char* running_version,
                                                       updater_last_update** last);
UPDATER_API int32_t updater_last_update_outcome(const updater_last_update* last);
/* The status file's version when there is one, else the plan's. */
UPDATER_API const char* updater_last_update_version(const updater_last_update* last);
/* UPDATER_OUTCOME_FAILED: the status file's reason (helper_validation, helper_wait,
 * helper_replace, ...); else "". From updater_wait_for_outcome: the record's. */
UPDATER_API const char* updater_last_update_reason(const updater_last_update* last);
/* Nonzero when something (a version or not) stands at the backup path. */
UPDATER_API int32_t updater_last_update_backup_present(const updater_last_update* last);
/* The default log's path when a log is there; else "". */
UPDATER_API const char* updater_last_update_log_path(const updater_last_update* last);
/* The same from the status file's path alone: the plan is the one the outcome record beside it
 * (update-outcome.json, written by every start of this library) keeps. No record: outcome NONE
 * when no status file stands there either, else UPDATER_E_PLAN_UNKNOWN. A status path that is not
 * absolute or not named exactly update-result.json is UPDATER_E_INVALID_ARGUMENT. */
UPDATER_API updater_status updater_inspect_last_update_at(const char* status_path,
                                                          const char* running_version,
                                                          updater_last_update** last);

/* The outcome record's details. Nonzero when there is a record (none from an older helper or
 * from the plan overload when the record is missing); the other accessors then say more, else
 * they give "", 0 or nothing. Functions taking `uint32_t* code` return nonzero and set `*code`
 * when the value is known. Texts are valid until updater_last_update_free. */
UPDATER_API int32_t updater_last_update_has_details(const updater_last_update* last);
UPDATER_API const char* updater_last_update_run(const updater_last_update* last); /* "update",
                                                                                    "recovery" */
UPDATER_API const char* updater_last_update_run_state(const updater_last_update* last);
/* "succeeded", "failed", or "" while the run goes on; failed: the failed marker's reason. */
UPDATER_API const char* updater_last_update_run_status(const updater_last_update* last);
UPDATER_API const char* updater_last_update_run_reason(const updater_last_update* last);
UPDATER_API int32_t updater_last_update_helper_exit_code(const updater_last_update* last,
                                                         uint32_t* code);
/* Failed: the step that failed as the log names it, its Win32 error code, its message. */
UPDATER_API const char* updater_last_update_failed_step(const updater_last_update* last);
UPDATER_API int32_t updater_last_update_system_error(const updater_last_update* last,
                                                     uint32_t* code);
UPDATER_API const char* updater_last_update_message(const updater_last_update* last);
/* The new version ended while it was watched: its exit code (0xC0000005 for a crash). */
UPDATER_API int32_t updater_last_update_new_version_exit_code(const updater_last_update* last,
                                                              uint32_t* code);
UPDATER_API int32_t updater_last_update_recovery_ran(const updater_last_update* last);
UPDATER_API int32_t updater_last_update_recovery_exit_code(const updater_last_update* last,
                                                           uint32_t* code);
/* Nonzero when the old version was started again after it was put back. */
UPDATER_API int32_t updater_last_update_relaunched(const updater_last_update* last);
/* The plan as the run checked it, ready for updater_start_recovery: its texts point into `last`.
 * `plan` is initialised (UPDATER_PLAN_INIT): the members of its version are set. Returns nonzero
 * when there is one and that version is known. */
UPDATER_API int32_t updater_last_update_plan(const updater_last_update* last, updater_plan* plan);
UPDATER_API void updater_last_update_free(updater_last_update* last);

enum {
    UPDATER_RUN_ENDED = 0,       /* the record says the run ended: details say how */
    UPDATER_RUN_INTERRUPTED = 1, /* no helper holds the installation and the record does not say
                                    ended: the helper died (inspect the last update) */
    UPDATER_RUN_TIMED_OUT = 2,   /* the limit passed; the helper still runs */
    UPDATER_RUN_CANCELLED = 3    /* should_stop said so */
};
/* Asked at each pause of the wait (every 50 ms); nonzero ends the wait. */
typedef int (*updater_should_stop)(void* context);
typedef struct updater_outcome_wait {
    int32_t end; /* UPDATER_RUN_* */
    /* The record as last read, or NULL: the updater_last_update_* accessors read it (its
     * outcome is SUCCEEDED or FAILED once ended, UNDER_WAY or INTERRUPTED before; its version
     * and reason are the record's). Free it with updater_last_update_free. */
    updater_last_update* details;
} updater_outcome_wait;
/* For the new version the helper started: waits until the helper's run has ended or was
 * interrupted, at most `limit_ms`, or until `should_stop` (may be NULL) returns nonzero. Blocks:
 * call it off the UI thread. Any thread may call it. A status path that is not absolute or not
 * named exactly update-result.json is UPDATER_E_INVALID_ARGUMENT. */
UPDATER_API updater_status updater_wait_for_outcome(const char* status_path, uint32_t limit_ms,
                                                    updater_should_stop should_stop, void* context,
                                                    updater_outcome_wait* result);

/* Before staging: UPDATER_E_UPDATE_UNDER_WAY while a helper holds the installation or the status
 * file; else `*staged_path` (freed with updater_free) is the staged directory in normal form. */
UPDATER_API updater_status updater_begin_staging(const updater_plan* plan, char** staged_path);

enum {
    UPDATER_STAGED_LINK = 0,        /* a symbolic link */
    UPDATER_STAGED_SPECIAL = 1,     /* a junction, or else neither a plain directory nor a
                                       regular file */
    UPDATER_STAGED_UNSAFE_NAME = 2, /* a name the copy refuses */
    UPDATER_STAGED_UNREADABLE = 3,  /* a file not opened for reading, a directory not listed */
    UPDATER_STAGED_NO_SPACE = 4,    /* the install directory's volume has too little free space */
    UPDATER_STAGED_NOT_SIGNED = 5   /* the installation takes only signed versions and the tree is
                                       not its signed manifest's (the message says how) */
};
/* Every problem of the staged tree the helper's copy would meet. */
typedef struct updater_staged_problems updater_staged_problems;
/* Walks the whole staged tree by the copy's rules; UPDATER_OK with `*problems` (free with
 * updater_staged_problems_free) even when it holds problems; an error when the staged directory
 * itself cannot be read. */
UPDATER_API updater_status updater_check_staged_tree(const updater_plan* plan,
                                                     updater_staged_problems** problems);
UPDATER_API size_t updater_staged_problems_count(const updater_staged_problems* problems);
/* Per problem, `index` below the count: the entry's path (no space: the install directory's
 * parent), its UPDATER_STAGED_* kind, the Win32 code (0 for a fixed message) and the message.
 * A NULL handle or an index past the end gives "", -1 or 0. */
UPDATER_API const char* updater_staged_problem_path(const updater_staged_problems* problems,
                                                    size_t index);
UPDATER_API int32_t updater_staged_problem_kind(const updater_staged_problems* problems,
                                                size_t index);
UPDATER_API uint32_t updater_staged_problem_system_code(const updater_staged_problems* problems,
                                                        size_t index);
UPDATER_API const char* updater_staged_problem_message(const updater_staged_problems* problems,
                                                       size_t index);
UPDATER_API void updater_staged_problems_free(updater_staged_problems* problems);

/* Removes what earlier runs left: the staged directory once the outcome record says this plan's
 * version succeeded, the backup's removal leftover, and helper copies the library made that no
 * process runs from. UPDATER_E_UPDATE_UNDER_WAY, removing nothing, while a helper holds the
 * installation. `*removed` (may be NULL) is how many places went. */
UPDATER_API updater_status updater_clean_up(const updater_plan* plan, size_t* removed);

/* The diagnostic log's whole text (lines end in CR LF), read while the helper may still append to
 * it; `*text` is NUL-terminated, `*length` (when not NULL) its length, freed with updater_free. No
 * log: UPDATER_E_SYSTEM with system code 2, or 3 when its directory is missing too. */
UPDATER_API updater_status updater_read_log(const char* path, char** text, size_t* length);

/* The calls an application needs (docs/quick-start.md): one at every start, one to update, and
 * the new version's word that it started well. */

enum {
    UPDATER_STARTUP_NOTHING_NEW = 0,     /* no update since the last answer (or none at all) */
    UPDATER_STARTUP_UPDATED = 1,         /* this version is the update's, and stands installed */
    UPDATER_STARTUP_ROLLED_BACK = 2,     /* the update failed; the old version (this) stays */
    UPDATER_STARTUP_RECOVERED = 3,       /* a helper died part way; a recovery brought the
                                            installation back */
    UPDATER_STARTUP_NEEDS_ATTENTION = 4, /* a person must look: delete, move, recover nothing */
    UPDATER_STARTUP_RECOVERING = 5,      /* a recovery was started (see exit_now) */
    UPDATER_STARTUP_UNDER_WAY = 6        /* a helper still works on the installation (see
                                            exit_now) */
};
typedef struct updater_startup {
    int32_t outcome;  /* UPDATER_STARTUP_* */
    int32_t exit_now; /* nonzero: exit now, a helper must have the installation to itself */
    /* What was found (NULL for nothing new): the update's version, the log's path, and the outcome
     * record's details (reason, failed step, message, exit codes, relaunch) through the
     * updater_last_update_* accessors. Free it with updater_last_update_free. */
    updater_last_update* last;
} updater_startup;
/* On every start, before anything else (off the UI thread): waits at most `limit_ms` while a
 * helper still works on this process's installation and this process may run beside it (the new
 * version it started, the old version it started again), inspects the last update from the status
 * path alone, starts the recovery when a helper died part way (`recovery`, may be NULL: the
 * updater.exe beside this executable, the old version started again after a restore), removes
 * what earlier runs left, and says what it found. Each outcome is answered to one start only;
 * later starts get UPDATER_STARTUP_NOTHING_NEW. */
UPDATER_API updater_status updater_handle_startup(const char* status_path,
                                                  const char* running_version,
                                                  const updater_start_options* recovery,
                                                  uint32_t limit_ms, updater_startup* result);
/* Once the new version is staged: checks the staged tree, starts the helper (which copies the new
 * version beside the installation while this process runs), waits for its ready marker and for
 * the new version to stand complete, each within `limit_ms`. UPDATER_OK: exit now. Any other
 * status: keep running, nothing has changed. In `plan`, a NULL or empty install directory or
 * executable name is this process's; `options` may be NULL: the updater.exe beside this
 * executable, and the old version started again after a failed update. */
UPDATER_API updater_status updater_apply_update(const updater_plan* plan,
                                                const updater_start_options* options,
                                                uint32_t limit_ms);
/* In the new version, once it has started well: ends the helper's 5-second watch early, so that
 * its exit from then on is no failed start. `*confirmed` (may be NULL) is nonzero when a watch was
 * told, 0 when no run of this installation's helper waits for it (nothing to do). */
UPDATER_API updater_status updater_confirm_started(const char* status_path, int32_t* confirmed);

#ifdef __cplusplus
}
#endif

#endif /* UPDATER_CLIENT_H */
