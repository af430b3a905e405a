/* A test-only PAM module with chosen prompts, texts and results.
 *
 * auth options:
 *   prompt=TEXT    the echo-off prompt (default "Password: ")
 *   secret=TEXT    the answer that authenticates (without it any answer does)
 *   info=TEXT      an information text in the same conversation call, before the prompt
 *   error=TEXT     an error text instead of the prompt; authentication then fails
 *   user=NAME      on success, PAM_USER becomes NAME
 *   noprompt       no conversation; authentication succeeds at once
 *   incomplete     always answer PAM_INCOMPLETE (a module that never finishes)
 * session options:
 *   sessinfo=TEXT  an information text at pam_open_session
 *   closefail      pam_close_session fails
 * setcred options:
 *   deletefail     pam_setcred with PAM_DELETE_CRED fails
 * every service type:
 *   trace          log each call, its items and the status of pam_end to
 *                  syslog ("pam_fixture: ..."), so tests can follow the calls
 */
#define PAM_SM_AUTH
#define PAM_SM_ACCOUNT
#define PAM_SM_SESSION
#include <security/pam_appl.h>
#include <security/pam_modules.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

static const char *option(int argc, const char **argv, const char *key)
{
    size_t length = strlen(key);
    for (int i = 0; i < argc; i++) {
        if (strncmp(argv[i], key, length) == 0 && argv[i][length] == '=')
            return argv[i] + length + 1;
    }
    return NULL;
}

static int flag(int argc, const char **argv, const char *key)
{
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], key) == 0)
            return 1;
    }
    return 0;
}

static const char *item_text(pam_handle_t *pamh, int type)
{
    const void *value = NULL;
    if (pam_get_item(pamh, type, &value) != PAM_SUCCESS || value == NULL)
        return "(none)";
    return value;
}

static void end_of_transaction(pam_handle_t *pamh, void *data, int status)
{
    (void)pamh;
    (void)data;
    if (status & PAM_DATA_REPLACE)
        return;
    syslog(LOG_AUTHPRIV | LOG_INFO, "pam_fixture: end status=%d", status & ~PAM_DATA_SILENT);
}

static void trace(pam_handle_t *pamh, int argc, const char **argv, const char *call, int flags)
{
    if (!flag(argc, argv, "trace"))
        return;
    const void *known = NULL;
    if (pam_get_data(pamh, "pam_fixture_trace", &known) != PAM_SUCCESS)
        pam_set_data(pamh, "pam_fixture_trace", (void *)"trace", end_of_transaction);
    syslog(LOG_AUTHPRIV | LOG_INFO, "pam_fixture: %s flags=%d user=%s rhost=%s tty=%s", call, flags,
           item_text(pamh, PAM_USER), item_text(pamh, PAM_RHOST), item_text(pamh, PAM_TTY));
}

static int converse(pam_handle_t *pamh, int count, const struct pam_message **messages,
                    struct pam_response **responses)
{
    const void *item = NULL;
    int status = pam_get_item(pamh, PAM_CONV, &item);
    if (status != PAM_SUCCESS)
        return status;
    const struct pam_conv *conv = item;
    if (conv == NULL || conv->conv == NULL)
        return PAM_CONV_ERR;
    return conv->conv(count, messages, responses, conv->appdata_ptr);
}

static void release(struct pam_response *responses, int count)
{
    if (responses == NULL)
        return;
    for (int i = 0; i < count; i++)
        free(responses[i].resp);
    free(responses);
}

static int show_text(pam_handle_t *pamh, int style, const char *text)
{
    struct pam_message message = {style, text};
    const struct pam_message *messages[1] = {&message};
    struct pam_response *responses = NULL;
    int status = converse(pamh, 1, messages, &responses);
    release(responses, 1);
    return status;
}

PAM_EXTERN int pam_sm_authenticate(pam_handle_t *pamh, int flags, int argc, const char **argv)
{
    trace(pamh, argc, argv, "authenticate", flags);
    if (flag(argc, argv, "incomplete"))
        return PAM_INCOMPLETE;
    if (flag(argc, argv, "noprompt"))
        return PAM_SUCCESS;
    const char *error = option(argc, argv, "error");
    if (error != NULL) {
        show_text(pamh, PAM_ERROR_MSG, error);
        return PAM_AUTH_ERR;
    }
    const char *prompt = option(argc, argv, "prompt");
    const char *info = option(argc, argv, "info");
    struct pam_message info_message = {PAM_TEXT_INFO, info};
    struct pam_message prompt_message = {PAM_PROMPT_ECHO_OFF, prompt ? prompt : "Password: "};
    const struct pam_message *messages[2];
    int count = 0;
    if (info != NULL)
        messages[count++] = &info_message;
    messages[count++] = &prompt_message;

    struct pam_response *responses = NULL;
    int status = converse(pamh, count, messages, &responses);
    if (status == PAM_CONV_AGAIN) {
        release(responses, count);
        return PAM_INCOMPLETE;
    }
    if (status != PAM_SUCCESS || responses == NULL) {
        release(responses, count);
        return PAM_CONV_ERR;
    }
    /* The answer belongs to the prompt, the last entry; the info text's entry stays empty. */
    const char *answer = responses[count - 1].resp;
    const char *secret = option(argc, argv, "secret");
    int matched = answer != NULL && (secret == NULL || strcmp(answer, secret) == 0);
    int info_answered = info != NULL && responses[0].resp != NULL;
    release(responses, count);
    if (!matched || info_answered)
        return PAM_AUTH_ERR;
    const char *user = option(argc, argv, "user");
    if (user != NULL && pam_set_item(pamh, PAM_USER, user) != PAM_SUCCESS)
        return PAM_SYSTEM_ERR;
    return PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t *pamh, int flags, int argc, const char **argv)
{
    trace(pamh, argc, argv, "setcred", flags);
    if ((flags & PAM_DELETE_CRED) && flag(argc, argv, "deletefail"))
        return PAM_CRED_ERR;
    return PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_acct_mgmt(pam_handle_t *pamh, int flags, int argc, const char **argv)
{
    trace(pamh, argc, argv, "acct_mgmt", flags);
    return PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_open_session(pam_handle_t *pamh, int flags, int argc, const char **argv)
{
    trace(pamh, argc, argv, "open_session", flags);
    const char *text = option(argc, argv, "sessinfo");
    if (text != NULL)
        show_text(pamh, PAM_TEXT_INFO, text);
    return PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_close_session(pam_handle_t *pamh, int flags, int argc, const char **argv)
{
    trace(pamh, argc, argv, "close_session", flags);
    return flag(argc, argv, "closefail") ? PAM_SESSION_ERR : PAM_SUCCESS;
}
