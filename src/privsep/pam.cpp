// Authentication through PAM under the service "ftp". One transaction spans
// USER and PASS: USER authenticates as far as the stack goes without a
// password, PASS answers the password prompt and finishes the login.
#include "privsep/pam.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <strings.h>
#include <syslog.h>
#include <unistd.h>

#include "privsep/pam_library.h"
#include "privsep/password.h"
#include "server/replies.h"
#include "server/settings.h"

namespace wharfd::privsep {

namespace {

using server::Credentials;

// The transaction of the name USER gave, from its start to the logout.
pam_handle_t* transaction = nullptr;
pam_conv conversation_record{};
// Set when the first transaction starts; every handle comes from it.
const PamLibrary* pam = nullptr;
char terminal_name[17];  // "/dev/ftp%d": at most 16 characters

// Set by the conversation when it put off an echo-off prompt because no
// password has arrived yet; reset before every pam_authenticate.
bool prompt_deferred = false;

// Many stock modules (pam_unix, pam_matrix) give up with an error instead of
// PAM_INCOMPLETE when their password prompt is put off. Such a USER still
// waits for its password: PASS then starts a new transaction for this name
// and authenticates with the password at hand.
std::optional<std::string> restart_name;

void end_transaction(int status) {
  if (transaction != nullptr) pam->end(transaction, status);
  transaction = nullptr;
}

// pam_start with the items every transaction carries. 0, or 1 with no
// transaction left behind.
int begin_transaction(const std::string& name, Credentials& credentials) {
  conversation_record.conv = auth_pam_conversation;
  conversation_record.appdata_ptr = &credentials;
  std::snprintf(terminal_name, sizeof terminal_name, "/dev/ftp%d", static_cast<int>(getpid()));
  if (pam == nullptr) pam = pam_library();
  if (pam == nullptr) return 1;
  pam_handle_t* handle = nullptr;
  int status = pam->start("ftp", name.c_str(), &conversation_record, &handle);
  if (status == PAM_SUCCESS) status = pam->set_item(handle, PAM_RHOST, credentials.remote_host.c_str());
  if (status == PAM_SUCCESS) status = pam->set_item(handle, PAM_TTY, terminal_name);
  if (status != PAM_SUCCESS) {
    if (handle != nullptr) pam->end(handle, status);
    return 1;
  }
  transaction = handle;
  return 0;
}

// A lone "Password:" prompt says nothing the USER reply's own text does not.
void discard_bare_password_prompt(Credentials& credentials) {
  if (credentials.message && strcasecmp(credentials.message->c_str(), "password:") == 0) {
    credentials.message.reset();
  }
}

// Loads the account PAM authenticated; the PAM user "ftp" is a guest.
int settle_account(pam_handle_t* handle, Credentials& credentials) {
  const void* item = nullptr;
  int status = pam->get_item(handle, PAM_USER, &item);
  if (status != PAM_SUCCESS) return status;
  if (item == nullptr) return PAM_AUTH_ERR;
  std::string user = static_cast<const char*>(item);
  if (load_account(user.c_str(), credentials) != 0) return PAM_AUTH_ERR;
  if (strcasecmp(user.c_str(), "ftp") == 0) credentials.guest = true;
  return PAM_SUCCESS;
}

// Adds a module's text to the message for the next reply, one line each,
// without trailing blanks. False (and no message) when memory runs out.
bool append_message(Credentials& credentials, const char* text) {
  try {
    if (credentials.message) {
      credentials.message->push_back('\n');
      credentials.message->append(text);
    } else {
      credentials.message.emplace(text);
    }
    std::string& message = *credentials.message;
    size_t last = message.find_last_not_of(" \t\n");
    message.erase(last == std::string::npos ? 0 : last + 1);
    return true;
  } catch (const std::bad_alloc&) {
    credentials.message.reset();
    return false;
  }
}

// The answer to one message; PAM_SUCCESS lets the conversation go on.
int answer_message(const pam_message& message, pam_response& response, Credentials& credentials) {
  const char* text = message.msg != nullptr ? message.msg : "";
  switch (message.msg_style) {
    case PAM_PROMPT_ECHO_ON:
      response.resp = strdup(credentials.name.c_str());
      return response.resp != nullptr ? PAM_SUCCESS : PAM_BUF_ERR;
    case PAM_PROMPT_ECHO_OFF:
      if (credentials.pending_password != nullptr) {
        response.resp = strdup(credentials.pending_password);
        return response.resp != nullptr ? PAM_SUCCESS : PAM_BUF_ERR;
      }
      if (!append_message(credentials, text)) return PAM_CONV_ERR;
      prompt_deferred = true;
      return PAM_CONV_AGAIN;
    case PAM_TEXT_INFO:
      return append_message(credentials, text) ? PAM_SUCCESS : PAM_CONV_ERR;
    default:  // PAM_ERROR_MSG and styles this server does not know
      append_message(credentials, text);
      return PAM_CONV_ERR;
  }
}

void release_responses(pam_response* responses, int count) {
  for (int i = 0; i < count; ++i) {
    if (responses[i].resp != nullptr) {
      explicit_bzero(responses[i].resp, std::strlen(responses[i].resp));
      std::free(responses[i].resp);
    }
  }
  std::free(responses);
}

}  // namespace

int auth_pam_start(const char* name, server::Credentials& credentials) {
  if (transaction != nullptr) end_transaction(PAM_ABORT);
  restart_name.reset();
  credentials.name = server::copy_string(name);
  credentials.message.reset();
  if (begin_transaction(credentials.name, credentials) != 0) return 1;
  return auth_pam_step(credentials);
}

int auth_pam_step(server::Credentials& credentials) {
  pam_handle_t* handle = transaction;
  if (handle == nullptr) return 1;
  const bool at_user = credentials.pending_password == nullptr;
  prompt_deferred = false;
  int status = pam->authenticate(handle, 0);
  if (at_user && (status == PAM_CONV_AGAIN || status == PAM_INCOMPLETE)) {
    discard_bare_password_prompt(credentials);
    return 0;
  }
  if (at_user && status != PAM_SUCCESS && prompt_deferred) {
    end_transaction(status);
    restart_name = credentials.name;
    discard_bare_password_prompt(credentials);
    return 0;
  }
  // With the password at hand nothing is left to wait for: a module that
  // still reports an unfinished authentication has not authenticated.
  if (status == PAM_SUCCESS) status = pam->acct_mgmt(handle, 0);
  if (status == PAM_SUCCESS) status = pam->setcred(handle, PAM_ESTABLISH_CRED);
  if (status == PAM_SUCCESS) status = pam->open_session(handle, 0);
  if (status == PAM_SUCCESS) status = settle_account(handle, credentials);
  if (status != PAM_SUCCESS) {
    end_transaction(status);
    return 1;
  }
  return 0;
}

int auth_pam_password(const char* password, server::Credentials& credentials) {
  if (restart_name) {
    std::string name = std::move(*restart_name);
    restart_name.reset();
    if (begin_transaction(name, credentials) != 0) return 1;
  }
  if (transaction == nullptr) return 1;
  credentials.pending_password = password;
  int result = auth_pam_step(credentials);
  credentials.pending_password = nullptr;
  return result != 0 ? 1 : 0;
}

void auth_pam_finish() {
  restart_name.reset();
  pam_handle_t* handle = transaction;
  if (handle == nullptr) return;
  int status = pam->close_session(handle, PAM_SILENT);
  if (status != PAM_SUCCESS && server::settings.logging) {
    syslog(LOG_ERR, "pam_session: %s", pam->strerror(handle, status));
  }
  status = pam->setcred(handle, PAM_SILENT | PAM_DELETE_CRED);
  if (status != PAM_SUCCESS && server::settings.logging) {
    syslog(LOG_ERR, "pam_setcred: %s", pam->strerror(handle, status));
  }
  int end_status = pam->end(handle, status);
  if (end_status != PAM_SUCCESS && server::settings.logging) {
    syslog(LOG_ERR, "pam_end: %s", pam->strerror(nullptr, end_status));
  }
  transaction = nullptr;
}

void drop_pam_transaction() {
  transaction = nullptr;
  restart_name.reset();
}

int auth_pam_conversation(int count, const struct pam_message** messages, struct pam_response** responses,
                          void* application_data) {
  if (responses != nullptr) *responses = nullptr;
  if (count <= 0) return PAM_SUCCESS;
  if (messages == nullptr || application_data == nullptr) return PAM_CONV_ERR;
  auto& credentials = *static_cast<Credentials*>(application_data);
  auto* answers = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (answers == nullptr) return PAM_BUF_ERR;
  int status = PAM_SUCCESS;
  for (int i = 0; i < count && status == PAM_SUCCESS; ++i) {
    status = messages[i] != nullptr ? answer_message(*messages[i], answers[i], credentials) : PAM_CONV_ERR;
  }
  // pam_matrix passes no response pointer for its texts: nothing to hand over then.
  if (status != PAM_SUCCESS || responses == nullptr) {
    release_responses(answers, count);
    return status;
  }
  *responses = answers;
  return PAM_SUCCESS;
}

}  // namespace wharfd::privsep
