// The working folder of one agent run: a fresh ".tmp" folder with six random
// letters and digits inside the agent workspace, removed with its content
// when the run is over. Shared by the desk, the self-test and the room runner.
#pragma once

#include <filesystem>
#include <string>

namespace desk {

class RunFolder {
public:
    explicit RunFolder(const std::filesystem::path & parent);
    ~RunFolder();
    RunFolder(const RunFolder &) = delete;
    RunFolder & operator=(const RunFolder &) = delete;

    bool ok() const { return !path_.empty(); }
    const std::filesystem::path & path() const { return path_; }
    // Removes the folder now (also done when the object goes).
    void remove();

private:
    std::filesystem::path path_;
};

}  // namespace desk
