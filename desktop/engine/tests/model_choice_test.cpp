// The speech-model choice judged by the engine's look at a model file, the
// check the program hands the settings commands and the download: a file
// that cannot be a speech model is refused with why, and the earlier choice
// stays.
#include <gtest/gtest.h>

#include "../../settings/tests/data_folder.h"
#include "../../settings/tests/gguf_files.h"
#include "engine/model_file.h"
#include "i18n/i18n.h"
#include "platform/atomic_file.h"
#include "settings/stt.h"

namespace {

namespace fs = std::filesystem;

// Each test gets an empty data folder through XDG_DATA_HOME.
using ModelChoice = ossler_test::DataFolder;

TEST_F(ModelChoice, AFileThatIsNoModelNeverReplacesTheChoice) {
    const auto good = home_ / "good.gguf";
    ASSERT_TRUE(platform::write_file_atomic(good, ossler_test::whole_gguf()));
    ASSERT_TRUE(settings::stt_pick_model(good.string(), engine::model_file_problem));
    const std::string stored = file("stt.json");
    fs::create_directories(home_ / "folder.gguf");
    const struct {
        const char * name;
        std::string bytes;  // empty: the folder
        const char * why;
    } cases[] = {
        {"notes.txt", "meeting notes\n", "the file is not a speech model (neither a GGUF file nor a ggml .bin file)."},
        {"cut.gguf", ossler_test::cut_gguf(), "the file is cut short (0.0 MB of 0.0 MB are there)."},
        {"folder.gguf", "", "this is a folder or another kind of entry, not a file."},
    };
    for (const auto & c : cases) {
        const auto path = home_ / c.name;
        if (!c.bytes.empty()) {
            ASSERT_TRUE(platform::write_file_atomic(path, c.bytes));
        }
        const auto refused = settings::stt_pick_model(path.string(), engine::model_file_problem);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error(), std::string("The Ossler cannot use this file as a speech model: ") + c.why) << c.name;
        EXPECT_EQ(file("stt.json"), stored) << c.name;
    }
    i18n::set_active("de");
    const auto german = settings::stt_pick_model((home_ / "notes.txt").string(), engine::model_file_problem);
    ASSERT_FALSE(german);
    EXPECT_EQ(german.error(), "Der Ossler kann diese Datei nicht als Sprachmodell verwenden: Die Datei ist kein Sprachmodell "
                              "(weder eine GGUF-Datei noch eine ggml-.bin-Datei).");
    EXPECT_EQ(settings::selected(), good.string());
}

}  // namespace
