// The PAM conversation: how each message style is answered, what is gathered
// for the next reply, and what PAM gets back when the conversation fails.
#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "privsep/pam.h"

namespace wharfd::privsep {
namespace {

// Calls the PAM conversation function with chosen messages and checks its status, its response
// array and the text it gathers. The helper converse lays the messages out as PAM does, makes the
// call, copies the answers into an Outcome and frees what was handed over. Credentials go in by
// reference: they supply the name and password for the answers and keep the gathered text, so
// several calls on the same object show how texts build up.
struct Outcome {
  int status;
  bool handed_over;                         // PAM received a response array
  std::vector<std::optional<std::string>> answers;  // one per message when handed over
};

// Runs one conversation call over (style, text) messages.
Outcome converse(server::Credentials& credentials, const std::vector<std::pair<int, const char*>>& input,
                 bool with_response_pointer = true) {
  std::vector<pam_message> storage;
  for (const auto& [style, text] : input) storage.push_back({style, text});
  // Pointers are taken only after storage is complete. Taking them while it still grows could
  // leave them dangling when the vector reallocates.
  std::vector<const pam_message*> messages;
  for (const pam_message& m : storage) messages.push_back(&m);
  pam_response* responses = reinterpret_cast<pam_response*>(0x1);  // must be overwritten
  int status = auth_pam_conversation(static_cast<int>(messages.size()), messages.data(),
                                     with_response_pointer ? &responses : nullptr, &credentials);
  // Without a response pointer, responses still holds the dummy address 0x1. The flag is tested
  // first so that it is not mistaken for an array.
  Outcome outcome{status, with_response_pointer && responses != nullptr, {}};
  if (outcome.handed_over) {
    for (size_t i = 0; i < input.size(); ++i) {
      // A null resp means the message got no answer, which is different from an empty string. The
      // receiver of the array owns it and each string in it, so both are released with free.
      if (responses[i].resp != nullptr) {
        outcome.answers.emplace_back(responses[i].resp);
        std::free(responses[i].resp);
      } else {
        outcome.answers.emplace_back(std::nullopt);
      }
      EXPECT_EQ(responses[i].resp_retcode, 0);
    }
    std::free(responses);
  }
  return outcome;
}

// A null password means there is nothing to answer a hidden prompt with, while "" is an answer in
// its own right.
server::Credentials credentials_for(const char* name, const char* password = nullptr) {
  server::Credentials c;
  c.name = name;
  c.pending_password = password;
  return c;
}

TEST(PamConversation, NoMessagesSucceedsWithoutResponses) {
  auto c = credentials_for("alice");
  Outcome o = converse(c, {});
  EXPECT_EQ(o.status, PAM_SUCCESS);
  // The dummy pointer set by converse must have been replaced by null, even with no messages to
  // answer.
  EXPECT_FALSE(o.handed_over);
  EXPECT_FALSE(c.message);
}

TEST(PamConversation, EachStyleAlone) {
  struct Case {
    int style;
    const char* text;
    const char* password;
    int status;
    std::optional<std::string> answer;   // when the array is handed over
    std::optional<std::string> message;  // gathered text afterwards
  };
  // A prompt's text is gathered only when it cannot be answered: "Password: " with a null password
  // yields "Password:", while the answered rows leave no message. Info and error texts are
  // gathered whatever the password, and trailing blanks are dropped.
  const Case cases[] = {
      {PAM_PROMPT_ECHO_ON, "login: ", nullptr, PAM_SUCCESS, "alice", std::nullopt},
      {PAM_PROMPT_ECHO_OFF, "Password: ", "s3cret", PAM_SUCCESS, "s3cret", std::nullopt},
      {PAM_PROMPT_ECHO_OFF, "Password: ", "", PAM_SUCCESS, "", std::nullopt},
      {PAM_PROMPT_ECHO_OFF, "Password: ", nullptr, PAM_CONV_AGAIN, std::nullopt, "Password:"},
      {PAM_TEXT_INFO, "Last login: never \t\n", nullptr, PAM_SUCCESS, std::nullopt, "Last login: never"},
      {PAM_ERROR_MSG, "Account locked.", "s3cret", PAM_CONV_ERR, std::nullopt, "Account locked."},
      {PAM_BINARY_PROMPT, "binary", "s3cret", PAM_CONV_ERR, std::nullopt, "binary"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string("style ") + std::to_string(k.style) + " " + k.text);
    auto c = credentials_for("alice", k.password);
    Outcome o = converse(c, {{k.style, k.text}});
    EXPECT_EQ(o.status, k.status);
    // The array is handed over on success only; for any other status the pointer must come back
    // null.
    EXPECT_EQ(o.handed_over, k.status == PAM_SUCCESS);
    if (o.handed_over) {
      ASSERT_EQ(o.answers.size(), 1u);
      EXPECT_EQ(o.answers[0], k.answer);
    }
    EXPECT_EQ(c.message, k.message);
  }
}

TEST(PamConversation, InfoThenPromptAnswersTheSecondEntryOnly) {
  auto c = credentials_for("alice", "123456");
  Outcome o = converse(c, {{PAM_TEXT_INFO, "A code was sent to you."}, {PAM_PROMPT_ECHO_OFF, "One-time code: "}});
  ASSERT_EQ(o.status, PAM_SUCCESS);
  // The answers are indexed below, and the vector is empty unless an array was handed over.
  ASSERT_TRUE(o.handed_over);
  EXPECT_EQ(o.answers[0], std::nullopt);
  EXPECT_EQ(o.answers[1], "123456");
  EXPECT_EQ(c.message, "A code was sent to you.");
}

TEST(PamConversation, PromptWithoutPasswordGathersEverythingAndHandsNothing) {
  auto c = credentials_for("alice");
  Outcome o = converse(c, {{PAM_PROMPT_ECHO_ON, "Name: "},
                           {PAM_TEXT_INFO, "A code was sent to you."},
                           {PAM_PROMPT_ECHO_OFF, "One-time code: "},
                           {PAM_TEXT_INFO, "never reached"}});
  // The call stops at the hidden prompt, so the fourth text is not gathered. "Name: " could be
  // answered and so is missing from the message too, yet its answer must not be handed over,
  // because the call as a whole did not succeed.
  EXPECT_EQ(o.status, PAM_CONV_AGAIN);
  EXPECT_FALSE(o.handed_over);
  EXPECT_EQ(c.message, "A code was sent to you.\nOne-time code:");
}

TEST(PamConversation, TextsAppendAcrossCallsAndTrailingBlanksGo) {
  auto c = credentials_for("alice");
  c.message = "first";
  converse(c, {{PAM_TEXT_INFO, "second  "}});
  EXPECT_EQ(c.message, "first\nsecond");
  converse(c, {{PAM_TEXT_INFO, " \t\n"}});  // only blanks: the joining line feed goes too
  EXPECT_EQ(c.message, "first\nsecond");
  // Only trailing blanks are cut; the leading tab stays after the joining line feed.
  converse(c, {{PAM_TEXT_INFO, "\tindented"}});
  EXPECT_EQ(c.message, "first\nsecond\n\tindented");
}

TEST(PamConversation, NullResponsePointerIsAccepted) {
  auto c = credentials_for("alice", "s3cret");
  Outcome o = converse(c, {{PAM_TEXT_INFO, "Authentication succeeded"}}, false);
  EXPECT_EQ(o.status, PAM_SUCCESS);
  EXPECT_EQ(c.message, "Authentication succeeded");
  // The error text is gathered before the call reports failure, so it can still be passed on to
  // the client.
  o = converse(c, {{PAM_ERROR_MSG, "Authentication failed"}}, false);
  EXPECT_EQ(o.status, PAM_CONV_ERR);
  EXPECT_EQ(c.message, "Authentication succeeded\nAuthentication failed");
}

}  // namespace
}  // namespace wharfd::privsep
