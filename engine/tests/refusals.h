// How the families' tests check that a damaged model file is refused: the
// load fails with its status, leaves no model, and logs the family's exact
// error lines. A family's table holds one row per damage (a change to its
// tiny model's plan or keys) with the message it must give; one helper here
// runs a row.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "arch_fixture.h"
#include "engine_test_support.h"
#include "model_files.h"
#include "modelwriter.h"
#include "transcribe.h"

namespace engine_test {

// How the expected lines are held against the error lines of the load.
enum class ErrorLines {
    only,           // the error lines are the expected ones, in order, and no others
    first,          // the first error line is the expected one (later lines may follow)
    some,           // one of the error lines is the expected one
    some_starting,  // one of the error lines begins with the expected one
    unchecked,      // only the status and the missing model are checked
};

struct Refusal {
    std::vector<std::string> errors;  // one line, except for `only`, which may expect several or none
    ErrorLines match = ErrorLines::only;
    transcribe_status status = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
};

// Runs `load` (which returns the model and sets its status) under a capture
// of the log and checks the refusal against `want`.
inline void expect_refused(const std::function<ModelPtr(transcribe_status *)> & load_file, const Refusal & want) {
    LogCapture log;
    transcribe_status st = TRANSCRIBE_STATUS_OK;
    const ModelPtr m = load_file(&st);
    EXPECT_EQ(st, want.status);
    EXPECT_EQ(m, nullptr);
    if (want.match == ErrorLines::unchecked) return;
    const std::vector<std::string> errors = log.errors();
    if (want.match == ErrorLines::only) {
        EXPECT_EQ(errors, want.errors) << log.all();
        return;
    }
    ASSERT_EQ(want.errors.size(), 1u) << "a refusal row names one line";
    const std::string & line = want.errors.front();
    if (want.match == ErrorLines::first) {
        ASSERT_FALSE(errors.empty()) << log.all();
        EXPECT_EQ(errors.front(), line) << log.all();
        return;
    }
    bool found = false;
    for (const std::string & e : errors) {
        found = found || (want.match == ErrorLines::some ? e == line : e.rfind(line, 0) == 0);
    }
    EXPECT_TRUE(found) << "wanted: " << line << "\ngot:\n" << log.all();
}

// The file at `path` loaded through the flat interface on `backend`.
inline void expect_refused(const std::string & path, const Refusal & want,
                           int32_t backend = TRANSCRIBE_BACKEND_AUTO) {
    expect_refused([&](transcribe_status * st) { return load(path, st, backend); }, want);
}

// One row of a refusal table of a family whose tiny model is written from a
// plan: the change to the plan, the keys edited after the profile wrote them,
// and the one error line the load must give.
template <class Plan>
struct PlanRefusal {
    const char * name;
    std::function<void(Plan &)> plan;
    std::function<void(modelwriter::GgufBuilder &)> keys;
    std::string message;
};

// One row of a family written from a plan: the row's plan (from `base`) goes
// through the family's `build` (a builder seeded with `seed`) with the row's
// key edits into a fresh folder, and the load on `backend` must give the
// row's line, matched as `match` says.
template <class Plan, class Build>
void expect_refused_row(const PlanRefusal<Plan> & row, Build && build, ErrorLines match, const Plan & base = {},
                        uint64_t seed = 3, int32_t backend = TRANSCRIBE_BACKEND_AUTO) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    Plan plan = base;
    if (row.plan) row.plan(plan);
    const std::string path =
        write_gguf(dir, "bad.gguf", seed, [&](modelwriter::GgufBuilder & b) { build(b, plan); }, row.keys);
    ASSERT_FALSE(path.empty());
    expect_refused(path, {.errors = {row.message}, .match = match}, backend);
}

// The same for every row of a table.
template <class Plan, class Build>
void expect_every_refusal(const std::vector<PlanRefusal<Plan>> & rows, Build && build, ErrorLines match,
                          const Plan & base = {}) {
    for (const PlanRefusal<Plan> & r : rows) expect_refused_row(r, build, match, base);
}

// A refusal row's name as a test name: letters and digits kept, the rest '_'.
inline std::string case_name(const char * name) {
    std::string n;
    for (const char * p = name; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
}

// The same for a parameterised test whose rows have a `name`.
struct CaseName {
    template <class Info>
    std::string operator()(const Info & info) const {
        return case_name(info.param.name);
    }
};

}  // namespace engine_test
