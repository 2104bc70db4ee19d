// The keychain layer: secrets of the user, kept by the desktop's Secret
// Service (libsecret). Nothing else in the program touches libsecret, and
// no secret ever goes to a file or a log line.
//
// The Secret Service may ask the person first (to unlock the keyring, or to
// create one), so no caller waits on it without a limit: every call runs on
// the layer's one keychain thread, one after the other (so at most one
// prompt is open), and the caller waits at most `Waits::answer`. A caller
// that stops waiting gets a failure at once; a call still waiting on a
// prompt goes on until the person answers or `Waits::prompt` has passed,
// when it is cancelled (which closes the prompt). A call whose caller left
// before it started is not run. A store or removal writes only while its
// caller still waits: one whose caller left may still get the keyring
// unlocked (so that the next try succeeds), but changes no item; one whose
// write began is waited for to its end (the write itself asks nobody; one
// the service leaves unanswered past the bus's time limit is looked up in
// the keyring afterwards), so a failure always means nothing was written. A closed prompt, a keyring
// that stays locked and a missing Secret Service are failures, never
// "nothing stored".
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform::keychain {

// One generic-password item, named by a service and an account.
struct Item {
    std::string service;
    std::string account;
};

struct Waits {
    std::chrono::milliseconds answer{15000};  // what a caller waits at most
    std::chrono::milliseconds prompt{120000};  // how long a call may wait on a prompt
};

// Whether a read may ask the person (to unlock the keyring). Once the
// person closed one of the keyring's questions without answering, the
// program does not put it again by itself for the rest of its run: reads
// it makes on its own (the default) then fail at once where they would ask.
// A read for something the person just asked for asks again.
enum class Ask { UnlessDeclined, Again };

// The stored secret, nothing when the item does not exist, or why it could
// not be read. An item with copies in several keyrings (left by older
// versions, or in a keyring that was the default before) reads as its copy
// in the default keyring, where stores go, when that keyring holds one.
Result<std::optional<std::string>> get(const Item & item, Waits waits = {}, Ask ask = Ask::UnlessDeclined);

// What the keyring holds for an item, found without asking anybody: an
// item in a locked keyring is reported locked, never unlocked.
struct Peeked {
    enum class State { Absent, Locked, Present } state = State::Absent;
    std::optional<std::string> secret;  // with Present
};
Result<Peeked> peek(const Item & item, Waits waits = {});

// Whether the person closed one of the keyring's questions in this run.
bool declined();

// Stores the secret, replacing an earlier one. `label` is what keyring
// managers show for the item.
Status set(const Item & item, std::string_view label, std::string_view secret, Waits waits = {});

// Removes the item, every copy of it; a missing item is success. An item in
// a locked keyring is removed once the keyring is unlocked (which may ask
// the person); what another program stored under the same service and
// account stays. When one copy cannot be deleted, those deleted before it are
// stored again as they were, and the removal fails.
Status remove(const Item & item, Waits waits = {});

namespace testing {
// Runs `hook` on the keychain thread in every store and removal, once the
// keyring is open and before the write itself (none: nothing runs there).
// A hook that blocks holds the call the way an open question of the
// keyring does.
void set_before_write(std::function<void()> hook);
// Runs `hook` on the keychain thread at the start of every read (`get`),
// before the keyring is asked anything. A hook that blocks holds the read
// the way an open unlock question does.
void set_before_read(std::function<void()> hook);
// Runs `hook` on the keychain thread when the keyring service left a store
// or removal unanswered past the bus's time limit, before anything else is
// asked of it.
void set_after_unanswered_write(std::function<void()> hook);
}  // namespace testing

}  // namespace platform::keychain
