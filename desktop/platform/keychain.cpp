#include "platform/keychain.h"

// The path-level calls (to create the default keyring) are behind this.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/os_error.h"

namespace platform::keychain {

namespace {

using Clock = std::chrono::steady_clock;

const SecretSchema * schema() {
    static const SecretSchema s = {
        "com.tavelle.ossler.Password",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}

std::string take_error(GError * err) {
    std::string text;
    if (!err) return "the keyring failed";
    if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        text = "The keyring prompt stayed open too long and was closed.";
    else if (g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
             g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
        text = "No keyring service (Secret Service) runs on this desktop.";
    else
        text = err->message ? err->message : "the keyring failed";
    g_error_free(err);
    return text;
}

// Set when the person closed one of the keyring's questions without an
// answer; lasts for the run.
std::atomic<bool> g_declined{false};

constexpr const char * kDeclined =
    "You closed the keyring's question earlier, so the Ossler did not ask again. Do what needs the keyring once more, "
    "or start the Ossler again, to be asked.";

std::string too_slow(std::chrono::milliseconds answer) {
    return "The keyring did not answer within " + std::to_string((answer.count() + 999) / 1000) +
           " seconds. If it asks to unlock or create a keyring, answer there, then try again.";
}

std::mutex g_hook_lock;
std::function<void()> g_before_write;
std::function<void()> g_before_read;

std::function<void()> g_unanswered;

void run_hook(const std::function<void()> & which) {
    std::function<void()> hook;
    {
        std::lock_guard lock(g_hook_lock);
        hook = which;
    }
    if (hook) hook();
}

void before_write() { run_hook(g_before_write); }

// One call of the keychain thread.
struct Job {
    std::function<void(Job &)> run;
    std::chrono::milliseconds prompt{};
    GCancellable * cancel = g_cancellable_new();
    bool started = false;
    bool done = false;
    bool abandoned = false;  // its caller stopped waiting
    bool writing = false;    // its write began while its caller waited
    Clock::time_point deadline{};
    ~Job() { g_object_unref(cancel); }
};

// The keychain thread runs the calls in order; the watch cancels the one
// running when its prompt time has passed. Both live as long as the process.
class Keychain {
public:
    // The keychain with both its threads. Throws std::system_error when a
    // thread it still lacks cannot start; the next call tries again.
    static Keychain & instance() {
        Keychain & k = object();
        k.start();
        return k;
    }

    // The keychain as it is (on its own thread, which runs already).
    static Keychain & object() {
        static Keychain * k = new Keychain();  // never destroyed: its threads may outlive main
        return *k;
    }

    // Queues the job and waits for it at most `answer`, or to its end once
    // its write began; false when it did not end in time (the job is then
    // left to the keychain thread, and makes no write any more).
    bool call(const std::shared_ptr<Job> & job, std::chrono::milliseconds answer) {
        std::unique_lock lock(m_);
        queue_.push_back(job);
        changed_.notify_all();
        if (changed_.wait_for(lock, answer, [&] { return job->done; })) return true;
        if (job->writing) {
            // A write under way is waited for: its caller learns what it did.
            changed_.wait(lock, [&] { return job->done; });
            return true;
        }
        job->abandoned = true;
        return false;
    }

    // On the keychain thread, before a store or removal: true when the
    // job's caller still waits, which then waits for the write's outcome;
    // false when it left (it was told the call failed: nothing is written).
    bool begin_write(Job & job) {
        std::lock_guard lock(m_);
        if (job.abandoned) return false;
        job.writing = true;
        return true;
    }

private:
    Keychain() = default;

    // The object is made before its threads start, so a thread that started
    // always finds it, also when the other could not start.
    void start() {
        std::lock_guard lock(m_);
        if (!working_) {
            std::thread([this] { work(); }).detach();
            working_ = true;
        }
        if (!watching_) {
            std::thread([this] { watch(); }).detach();
            watching_ = true;
        }
    }

    void work() {
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock lock(m_);
                changed_.wait(lock, [&] { return !queue_.empty(); });
                job = std::move(queue_.front());
                queue_.pop_front();
                // Nobody waits for it any more: no prompt for nobody.
                if (job->abandoned) continue;
                job->started = true;
                job->deadline = Clock::now() + job->prompt;
                running_ = job;
                changed_.notify_all();
            }
            job->run(*job);
            std::lock_guard lock(m_);
            job->done = true;
            running_.reset();
            changed_.notify_all();
        }
    }

    void watch() {
        std::unique_lock lock(m_);
        for (;;) {
            changed_.wait(lock, [&] { return running_ != nullptr; });
            const std::shared_ptr<Job> job = running_;
            if (!changed_.wait_until(lock, job->deadline, [&] { return running_ != job; }))
                g_cancellable_cancel(job->cancel);
            changed_.wait(lock, [&] { return running_ != job; });
        }
    }

    std::mutex m_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<Job>> queue_;
    std::shared_ptr<Job> running_;
    bool working_ = false, watching_ = false;
};

// Runs `body` on the keychain thread within `waits`.
template <class T>
Result<T> bounded(Waits waits, std::function<Result<T>(Job &)> body) {
    auto out = std::make_shared<std::optional<Result<T>>>();
    auto job = std::make_shared<Job>();
    job->prompt = waits.prompt;
    job->run = [out, body = std::move(body)](Job & j) { out->emplace(body(j)); };
    Keychain * keychain = nullptr;
    try {
        keychain = &Keychain::instance();
    } catch (const std::system_error & e) {
        return fail(os_error_text(e.code().value()));
    }
    if (!keychain->call(job, waits.answer)) return fail(too_slow(waits.answer));
    return std::move(**out);
}

struct Unref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};
template <class T>
using Ref = std::unique_ptr<T, Unref>;

// Found items, released together.
struct FreeItems {
    void operator()(GList * l) const { g_list_free_full(l, g_object_unref); }
};
using Items = std::unique_ptr<GList, FreeItems>;

// The Secret Service and its default keyring, none when it has no default
// keyring; asks nobody.
struct DefaultKeyring {
    Ref<SecretService> service;
    Ref<SecretCollection> keyring;
};
Result<DefaultKeyring> default_keyring(GCancellable * cancel) {
    GError * err = nullptr;
    DefaultKeyring d;
    d.service.reset(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancel, &err));
    if (!d.service) return fail(take_error(err));
    d.keyring.reset(
        secret_collection_for_alias_sync(d.service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancel, &err));
    if (err) return fail(take_error(err));
    return d;
}

// Whether an unlocked item names another schema than the program's: an
// item another program stored under the same names. What a locked item
// shows of its attributes cannot tell; it counts as the program's.
bool of_another_schema(SecretItem * it) {
    if (secret_item_get_locked(it)) return false;
    GHashTable * attributes = secret_item_get_attributes(it);
    const auto * name = attributes ? static_cast<const gchar *>(g_hash_table_lookup(attributes, "xdg:schema")) : nullptr;
    const bool other = name && g_strcmp0(name, schema()->name) != 0;
    if (attributes) g_hash_table_unref(attributes);
    return other;
}

// Drops the items of another schema from `found`.
Items only_ours(Items found) {
    GList * list = found.release();
    for (GList * l = list; l;) {
        GList * next = l->next;
        if (!SECRET_IS_ITEM(l->data) || of_another_schema(SECRET_ITEM(l->data))) {
            g_object_unref(l->data);
            list = g_list_delete_link(list, l);
        }
        l = next;
    }
    return Items(list);
}

// The program's schema, matched by its attributes alone: a keyring that was
// locked when the keyring service read it from disk (at the start of a
// session whose login did not unlock it, or when its file changed) shows
// its items under a generic schema name until it is unlocked, and an item
// missed so would read as "nothing stored", or stay after a removal.
const SecretSchema * by_attributes() {
    static const SecretSchema s = [] {
        SecretSchema out = *schema();
        out.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        return out;
    }();
    return &s;
}

// Every item of `item`, locked or not, unlocked ones first, with their
// secrets when `flags` says so (never unlocking); asks nobody.
Result<Items> all_copies(const Item & item, SecretSearchFlags flags, GCancellable * cancel) {
    GError * err = nullptr;
    Items found(secret_password_search_sync(by_attributes(), SecretSearchFlags(flags | SECRET_SEARCH_ALL), cancel, &err,
                                            "service", item.service.c_str(), "account", item.account.c_str(), nullptr));
    if (err) return fail(take_error(err));
    return only_ours(std::move(found));
}

// How many items of `item` there are, locked or not; asks nobody.
Result<std::size_t> copies(const Item & item, GCancellable * cancel) {
    auto found = all_copies(item, SECRET_SEARCH_NONE, cancel);
    if (!found) return fail(found.error());
    return static_cast<std::size_t>(g_list_length(found->get()));
}

// The item's copies in the default keyring, with their secrets when
// `flags` says so (never unlocking); none when that keyring holds none. An
// item can have copies in several keyrings (left by older versions, or in a
// keyring that was the default before); stores go to the default keyring,
// so the copy there is the one written last, and the one reads mean.
Result<Items> default_copy(const Item & item, SecretSearchFlags flags, GCancellable * cancel) {
    auto d = default_keyring(cancel);
    if (!d) return fail(d.error());
    if (!d->keyring) return Items();
    GError * err = nullptr;
    GHashTable * attributes = secret_attributes_build(schema(), "service", item.service.c_str(), "account",
                                                      item.account.c_str(), nullptr);
    Items found(secret_collection_search_sync(d->keyring.get(), by_attributes(), attributes,
                                              SecretSearchFlags(flags | SECRET_SEARCH_ALL), cancel, &err));
    g_hash_table_unref(attributes);
    if (err) return fail(take_error(err));
    return only_ours(std::move(found));
}

// The copy reads mean: the one in the default keyring when there are
// several and it holds one, else the first found (unlocked ones first).
// None when there is no copy. `flags` as for all_copies.
Result<Ref<SecretItem>> chosen_copy(const Item & item, SecretSearchFlags flags, GCancellable * cancel) {
    auto found = all_copies(item, flags, cancel);
    if (!found) return fail(found.error());
    if (*found && found->get()->next) {
        auto preferred = default_copy(item, flags, cancel);
        if (!preferred) return fail(preferred.error());
        if (*preferred) found = std::move(*preferred);
    }
    if (!*found) return Ref<SecretItem>();
    return Ref<SecretItem>(SECRET_ITEM(g_object_ref(found->get()->data)));
}

// What the keyring holds for the item, without unlocking anything.
Result<Peeked> look(const Item & item, GCancellable * cancel) {
    auto chosen = chosen_copy(item, SECRET_SEARCH_LOAD_SECRETS, cancel);
    if (!chosen) return fail(chosen.error());
    Peeked out;
    SecretItem * it = chosen->get();
    if (!it) return out;
    out.state = Peeked::State::Locked;
    if (secret_item_get_locked(it)) return out;
    if (SecretValue * v = secret_item_get_secret(it)) {
        if (const gchar * text = secret_value_get_text(v)) {
            out.state = Peeked::State::Present;
            out.secret = std::string(text);
        }
        secret_value_unref(v);
    }
    return out;
}

// A store or removal the service left unanswered past the bus's time limit
// may still be made once the service goes on. The service answers a
// connection's calls in order, so the answer to a question asked after it
// tells whether it was made (asked without a cancel: the caller waits for
// its write's outcome).
bool unanswered(const GError * err) {
    if (!g_error_matches(err, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) return false;
    run_hook(g_unanswered);
    return true;
}

// Whether `keyring` holds the item with this secret; false when the
// service does not say.
bool holds_secret(SecretCollection * keyring, const Item & item, const std::string & secret) {
    GError * err = nullptr;
    GHashTable * attributes = secret_attributes_build(schema(), "service", item.service.c_str(), "account",
                                                      item.account.c_str(), nullptr);
    Items found(secret_collection_search_sync(keyring, by_attributes(), attributes,
                                              SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &err));
    g_hash_table_unref(attributes);
    if (err) {
        g_error_free(err);
        return false;
    }
    found = only_ours(std::move(found));
    bool holds = false;
    for (GList * l = found.get(); l && !holds; l = l->next) {
        SecretValue * v = secret_item_get_secret(SECRET_ITEM(l->data));
        if (!v) continue;
        const gchar * text = secret_value_get_text(v);
        holds = text && secret == text;
        secret_value_unref(v);
    }
    return holds;
}

// Whether the copy is gone from the keyring; false when the service does not say.
bool gone(const Item & item, SecretItem * copy) {
    auto found = all_copies(item, SECRET_SEARCH_NONE, nullptr);
    if (!found) return false;
    const std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(copy));
    for (GList * l = found->get(); l; l = l->next)
        if (path == g_dbus_proxy_get_object_path(G_DBUS_PROXY(l->data))) return false;
    return true;
}

// What a write whose caller left gives nobody (its caller already has its failure).
constexpr const char * kLeft = "nobody waits for this write any more";

// The person closed a question of the keyring (to create or unlock it).
Failure closed(GCancellable * cancel) {
    if (!g_cancellable_is_cancelled(cancel)) g_declined.store(true);
    return fail("The keyring request was cancelled.");
}

// The keyring stores go to (the default one), created and unlocked. This
// may ask the person, who may answer after the caller stopped waiting: the
// keyring is then open for the next try, and nothing was written.
Result<Ref<SecretCollection>> open_keyring(GCancellable * cancel) {
    auto d = default_keyring(cancel);
    if (!d) return fail(d.error());
    Ref<SecretService> service = std::move(d->service);
    Ref<SecretCollection> keyring = std::move(d->keyring);
    GError * err = nullptr;
    if (!keyring) {
        // Created through its path: a create question the person closed
        // gives no keyring ("/"), which is told as such rather than as a
        // keyring that could not be found.
        GHashTable * properties =
            g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, reinterpret_cast<GDestroyNotify>(g_variant_unref));
        g_hash_table_insert(properties, const_cast<gchar *>("org.freedesktop.Secret.Collection.Label"),
                            g_variant_ref_sink(g_variant_new_string("Default keyring")));
        gchar * path = secret_service_create_collection_dbus_path_sync(service.get(), properties, SECRET_COLLECTION_DEFAULT,
                                                                       SECRET_COLLECTION_CREATE_NONE, cancel, &err);
        g_hash_table_unref(properties);
        const std::string made = path ? path : "";
        g_free(path);
        if (err) return fail(take_error(err));
        if (made.empty() || made == "/") return closed(cancel);
        keyring.reset(secret_collection_new_for_dbus_path_sync(service.get(), made.c_str(), SECRET_COLLECTION_NONE, cancel, &err));
        if (!keyring) return fail(take_error(err));
    }
    if (secret_collection_get_locked(keyring.get())) {
        GList * objects = g_list_append(nullptr, keyring.get());
        GList * unlocked = nullptr;
        secret_service_unlock_sync(service.get(), objects, cancel, &unlocked, &err);
        g_list_free(objects);
        const bool open = unlocked != nullptr;
        g_list_free_full(unlocked, g_object_unref);
        if (err) return fail(take_error(err));
        if (!open) return closed(cancel);
    }
    return keyring;
}

// An item as it is stored, to put it back.
struct Copy {
    SecretService * service = nullptr;  // the item's, alive while the item is
    std::string keyring;                // object path of its collection
    std::string label;
    std::unique_ptr<GHashTable, void (*)(GHashTable *)> attributes{nullptr, g_hash_table_unref};
    std::unique_ptr<SecretValue, void (*)(gpointer)> value{nullptr, secret_value_unref};
};

// A copy of an item whose secret is loaded; none without its secret.
std::optional<Copy> copy_of(SecretItem * item) {
    SecretValue * value = secret_item_get_secret(item);
    if (!value) return std::nullopt;
    Copy c;
    c.value.reset(value);
    c.service = secret_item_get_service(item);
    const std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
    c.keyring = path.substr(0, path.rfind('/'));
    gchar * label = secret_item_get_label(item);
    c.label = label ? label : "";
    g_free(label);
    c.attributes.reset(secret_item_get_attributes(item));  // with the schema's name, as stored
    return c;
}

// Stores the copy again in its keyring, as it was (it asks nobody).
void put_back(const Copy & c) {
    GError * err = nullptr;
    Ref<SecretCollection> keyring(
        secret_collection_new_for_dbus_path_sync(c.service, c.keyring.c_str(), SECRET_COLLECTION_NONE, nullptr, &err));
    if (keyring) {
        SecretItem * made = secret_item_create_sync(keyring.get(), nullptr, c.attributes.get(), c.label.c_str(),
                                                    c.value.get(), SECRET_ITEM_CREATE_NONE, nullptr, &err);
        if (made) g_object_unref(made);
    }
    if (err) g_error_free(err);
}

}  // namespace

bool declined() { return g_declined.load(); }

Result<Peeked> peek(const Item & item, Waits waits) {
    return bounded<Peeked>(waits, [item](Job & job) { return look(item, job.cancel); });
}

Result<std::optional<std::string>> get(const Item & item, Waits waits, Ask ask) {
    return bounded<std::optional<std::string>>(waits, [item, ask](Job & job) -> Result<std::optional<std::string>> {
        run_hook(g_before_read);
        GCancellable * cancel = job.cancel;
        // Nothing stored needs no unlocking: the common first run asks nobody.
        auto there = copies(item, cancel);
        if (!there) return fail(there.error());
        if (!*there) return std::optional<std::string>{};
        // Asked once and turned down: a read of the program's own does not ask again.
        if (ask == Ask::UnlessDeclined && g_declined.load()) {
            auto seen = look(item, cancel);
            if (!seen) return fail(seen.error());
            if (seen->state == Peeked::State::Present) return seen->secret;
            if (seen->state == Peeked::State::Absent) return std::optional<std::string>{};
            return fail(kDeclined);
        }
        std::optional<std::string> out;
        auto chosen = chosen_copy(item, SECRET_SEARCH_LOAD_SECRETS, cancel);
        if (!chosen) return fail(chosen.error());
        if (!*chosen) return std::optional<std::string>{};
        SecretItem * it = chosen->get();
        GError * err = nullptr;
        if (secret_item_get_locked(it)) {
            // Its keyring is unlocked first, which may ask the person.
            GList * objects = g_list_append(nullptr, it);
            GList * unlocked = nullptr;
            secret_service_unlock_sync(secret_item_get_service(it), objects, cancel, &unlocked, &err);
            g_list_free(objects);
            const bool open = unlocked != nullptr;
            g_list_free_full(unlocked, g_object_unref);
            if (err) return fail(take_error(err));
            if (open) {
                if (!secret_item_load_secret_sync(it, cancel, &err)) return fail(take_error(err));
                // Unlocked, it shows what it is: another program's item is not this one.
                Ref<SecretItem> shown(secret_item_new_for_dbus_path_sync(
                    secret_item_get_service(it), g_dbus_proxy_get_object_path(G_DBUS_PROXY(it)), SECRET_ITEM_NONE, cancel, &err));
                if (!shown) return fail(take_error(err));
                if (of_another_schema(shown.get())) return std::optional<std::string>{};
            }
        }
        if (SecretValue * v = secret_item_get_secret(it)) {
            if (const gchar * text = secret_value_get_text(v)) out = std::string(text);
            secret_value_unref(v);
        }
        // The item is there but gave no secret: the unlock prompt was closed.
        if (!out) {
            if (!g_cancellable_is_cancelled(cancel)) g_declined.store(true);
            return fail("The keyring stayed locked, so the Ossler could not read its secret.");
        }
        g_declined.store(false);  // the keyring is open again
        return out;
    });
}

Status set(const Item & item, std::string_view label, std::string_view secret, Waits waits) {
    if (secret.find('\0') != std::string_view::npos) return fail("The secret must not hold a NUL character.");
    auto done = bounded<bool>(waits, [item, label_s = std::string(label), secret_s = std::string(secret)](Job & job) -> Result<bool> {
        auto keyring = open_keyring(job.cancel);
        if (!keyring) return fail(keyring.error());
        before_write();
        if (!Keychain::object().begin_write(job)) return fail(kLeft);
        // Neither asks nor is cut off: what the service answers is what the caller learns (see unanswered).
        GError * err = nullptr;
        GHashTable * attributes = secret_attributes_build(schema(), "service", item.service.c_str(), "account",
                                                          item.account.c_str(), nullptr);
        SecretValue * value = secret_value_new(secret_s.c_str(), static_cast<gssize>(secret_s.size()), "text/plain");
        Ref<SecretItem> stored(secret_item_create_sync(keyring->get(), schema(), attributes, label_s.c_str(), value,
                                                       SECRET_ITEM_CREATE_REPLACE, nullptr, &err));
        secret_value_unref(value);
        g_hash_table_unref(attributes);
        if (!stored) {
            if (!unanswered(err) || !holds_secret(keyring->get(), item, secret_s)) return fail(take_error(err));
            g_error_free(err);
        }
        g_declined.store(false);  // the keyring is open again
        return true;
    });
    if (!done) return fail(done.error());
    return {};
}

Status remove(const Item & item, Waits waits) {
    auto done = bounded<bool>(waits, [item](Job & job) -> Result<bool> {
        GError * err = nullptr;
        // Found by service and account alone (see by_attributes), leaving
        // alone what another program stored under the same names.
        auto ours = all_copies(item, SECRET_SEARCH_NONE, job.cancel);
        if (!ours) return fail(ours.error());
        Items items = std::move(*ours);
        GList * found = items.get();
        if (!found) return true;
        // An item of a locked keyring cannot be deleted: the keyring is unlocked
        // first, which may ask the person.
        GList * locked = nullptr;
        for (GList * l = found; l; l = l->next)
            if (secret_item_get_locked(SECRET_ITEM(l->data))) locked = g_list_append(locked, l->data);
        if (locked) {
            GList * unlocked = nullptr;
            const gint opened = secret_service_unlock_sync(nullptr, locked, job.cancel, &unlocked, &err);
            g_list_free_full(unlocked, g_object_unref);
            const bool all = opened == static_cast<gint>(g_list_length(locked));
            if (err || !all) g_list_free(locked);
            if (err) return fail(take_error(err));
            if (!all) return closed(job.cancel);
            // Unlocked, an item shows what it is: what another program
            // stored under the same names stays, and the program's own are
            // handled as they are stored (to be put back so if need be).
            GList * list = items.release();
            for (GList * l = list; l;) {
                GList * next = l->next;
                if (g_list_find(locked, l->data)) {
                    SecretItem * it = SECRET_ITEM(l->data);
                    SecretItem * shown = secret_item_new_for_dbus_path_sync(
                        secret_item_get_service(it), g_dbus_proxy_get_object_path(G_DBUS_PROXY(it)), SECRET_ITEM_NONE, job.cancel, &err);
                    g_object_unref(it);
                    if (shown && !of_another_schema(shown)) {
                        l->data = shown;
                    } else {
                        if (shown) g_object_unref(shown);
                        list = g_list_delete_link(list, l);
                    }
                    if (err) break;
                }
                l = next;
            }
            g_list_free(locked);
            items.reset(list);
            if (err) return fail(take_error(err));
            found = items.get();
            if (!found) return true;
        }
        // Copies that older versions left (in other keyrings, say) go one
        // by one: each is kept first, so that when one cannot be deleted
        // those already gone come back and the failure changes nothing.
        std::vector<Copy> copies;
        if (found->next) {
            if (!secret_item_load_secrets_sync(found, job.cancel, &err)) return fail(take_error(err));
            for (GList * l = found; l; l = l->next) {
                auto copy = copy_of(SECRET_ITEM(l->data));
                if (!copy) return fail("The keyring stayed locked, so the Ossler could not remove its secret.");
                copies.push_back(std::move(*copy));
            }
        }
        before_write();
        if (!Keychain::object().begin_write(job)) return fail(kLeft);
        std::size_t deleted = 0;
        for (GList * l = found; l; l = l->next, ++deleted) {
            if (secret_item_delete_sync(SECRET_ITEM(l->data), nullptr, &err)) continue;
            if (unanswered(err) && gone(item, SECRET_ITEM(l->data))) {
                g_clear_error(&err);
                continue;
            }
            const std::string why = take_error(err);
            for (std::size_t i = 0; i < deleted; ++i) put_back(copies[i]);
            return fail(why);
        }
        return true;
    });
    if (!done) return fail(done.error());
    return {};
}

namespace testing {
void set_before_write(std::function<void()> hook) {
    std::lock_guard lock(g_hook_lock);
    g_before_write = std::move(hook);
}

void set_before_read(std::function<void()> hook) {
    std::lock_guard lock(g_hook_lock);
    g_before_read = std::move(hook);
}

void set_after_unanswered_write(std::function<void()> hook) {
    std::lock_guard lock(g_hook_lock);
    g_unanswered = std::move(hook);
}
}  // namespace testing

}  // namespace platform::keychain
