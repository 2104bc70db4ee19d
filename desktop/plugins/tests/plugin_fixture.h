// Small synthetic plugins served by the loopback model host, in a catalogue
// of their own, installed into a fresh plugins folder per test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <thread>

#include "../../models/tests/host_fixture.h"
#include "i18n/i18n.h"
#include "plugins/install.h"
#include "plugins/locks.h"
#include "plugins/stamp.h"

namespace ossler_test {

// A catalogue entry whose texts and files it owns.
struct TestPlugin {
    std::string id, label, version, revision;
    // Appending to a deque leaves the pins already in it at their addresses, where a vector may
    // move them as it grows.
    std::deque<Pin> pins;
    std::vector<models::PinnedFile> files;
    std::vector<std::string> bodies;
    plugins::PluginManifest manifest;

    // Call this once the texts and pins are filled in; it clears the file list first, so a second
    // call does not list the files twice. The info comes from a built-in entry of the same kind,
    // which has to exist because the lookup is dereferenced unchecked.
    void build(plugins::PluginKind kind, std::optional<std::uint32_t> min_macos) {
        files.clear();
        for (const auto & p : pins) files.push_back(p.file());
        manifest = plugins::PluginManifest{min_macos, plugins::find_manifest(kind == plugins::PluginKind::Diarizer
                                                                                ? plugins::kSeparatorId
                                                                                : plugins::kWordsId)->info,
                                           id, label, version, revision, files, "worker", kind};
    }
};

class PluginTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        i18n::set_active("en");
        // The counter gives every test of the process fresh ids (sep1 and words1, then sep2 and
        // words2). Install locks are looked up by id alone, so a reused id would share them
        // between tests.
        static std::atomic<int> n{0};
        const std::string tag = std::to_string(++n);
        separator_ = make("sep" + tag, plugins::PluginKind::Diarizer, 15, {{"A.mlmodelc/model.mil", 3000}, {"A.mlmodelc/weights/weight.bin", 90000}, {"params.json", 500}});
        words_ = make("words" + tag, plugins::PluginKind::Words, std::nullopt, {{"model.gguf", 150000}});
        // These are copies: a plugin built again has to be assigned here again before the
        // catalogue shows it.
        catalogue_[0] = separator_->manifest;
        catalogue_[1] = words_->manifest;
        // The two lambdas read macos_ and ram_ when called, so a test can change either after
        // SetUp.
        place_ = plugins::Place{dir_ / "plugins", catalogue_, [this] { return macos_; }, [this] { return ram_; }, {}};
    }
    // The base teardown comes last, once neither plugin is downloading. A failed assertion in
    // wait_idle leaves only that helper, so the other plugin is still waited for.
    void TearDown() override {
        host_->release();
        for (const auto * p : {separator_.get(), words_.get()}) wait_idle(*p);
        HostTest::TearDown();
    }

    std::unique_ptr<TestPlugin> make(const std::string & id, plugins::PluginKind kind, std::optional<std::uint32_t> min,
                                     std::vector<std::pair<std::string, std::size_t>> files,
                                     const std::string & revision = "1111111111111111111111111111111111111111") {
        auto p = std::make_unique<TestPlugin>();
        p->id = id;
        p->label = "Label of " + id;
        p->version = "v-" + id;
        p->revision = revision;
        unsigned seed = 100;
        for (const auto & [path, size] : files) {
            p->bodies.push_back(body_of(size, ++seed));
            // Pins and bodies grow in step, so index i means the same file in both; put_installed
            // depends on that. The source name carries four digits of the revision, such as
            // acme/sep1-1111.
            p->pins.push_back(pin(path, p->bodies.back(), "acme/" + id + "-" + revision.substr(0, 4)));
        }
        p->build(kind, min);
        return p;
    }

    plugins::DownloadSlot slot(const TestPlugin & p) { return plugins::slots::read(place_.folder, p.id); }
    commands::Json status(const TestPlugin & p) { return plugins::status_in(p.manifest, place_.folder, macos_).to_json(); }
    // Polls for at most about ten seconds (1000 rounds of 10 ms), then takes the install lock to
    // let a finishing thread leave.
    void wait_idle(const TestPlugin & p) {
        for (int i = 0; i < 1000 && slot(p).running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The thread may still hold its install lock a moment after the slot.
        std::lock_guard wait(plugins::locks_of(p.id).install_lock);
        ASSERT_FALSE(slot(p).running);
    }
    // The condition is called once more after the loop, so it must stay true once it has been.
    template <class F>
    void wait_for(F ready) {
        for (int i = 0; i < 1000 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(ready());
    }
    std::filesystem::path final_dir(const TestPlugin & p) const { return place_.folder / p.id; }
    std::filesystem::path staging(const TestPlugin & p) const { return place_.folder / (p.id + ".next"); }
    // Writes the plugin as installed, with the given revision and version.
    void put_installed(const TestPlugin & p, const std::string & revision, const std::string & version) {
        for (std::size_t i = 0; i < p.pins.size(); ++i) {
            platform::create_dirs((final_dir(p) / p.pins[i].path).parent_path());
            platform::write_file_atomic(final_dir(p) / p.pins[i].path, p.bodies[i]);
        }
        plugins::PluginManifest m = p.manifest;
        // The stamp can name another revision or version than the catalogue, while the files on
        // disk remain those of p.
        m.revision = revision;
        m.version = version;
        platform::write_file_atomic(final_dir(p) / plugins::kStampName, plugins::stamp_text(m));
    }

    std::unique_ptr<TestPlugin> separator_, words_;
    plugins::PluginManifest catalogue_[2];
    plugins::Place place_;
    // Exactly the separator's minimum, so a test that sets 14 falls below it; the words plugin has
    // none.
    std::uint32_t macos_ = 15;
    std::uint64_t ram_ = 16;
};

}  // namespace ossler_test
