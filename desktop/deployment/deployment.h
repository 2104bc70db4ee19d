// The deployment record of the online service: the account web app names
// its account pages, meeting rooms and meeting-service API at
// "<account web address>/api/deployment". One record per account web
// address is kept in a process-wide cache: a record until it is refreshed, a
// failed read for 60 seconds (then the next use asks again). When the web
// app cannot be asked, the built-in addresses stand in (announced false).
//
// Threads: any. The cache lock is held only for a lookup, a removal or an
// append, never across a request; two threads that miss at once both read
// and the later store wins; a read begun before a refresh of its address is
// not kept.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/json.h"

namespace deployment {

struct Deployment {
    std::string accountPages;  // every address normalised by web_address
    std::string room;
    std::string service;
    bool announced = false;  // true: from the account web app; false: the built-in fallback
    bool operator==(const Deployment &) const = default;
};

// {"accountPages", "room", "service", "announced"}, in that order.
commands::Json to_json(const Deployment & d);

// The normalised web address of a text: trimmed, read by
// platform::parse_web_address (http or https, nothing two readers could read
// apart), serialised and without trailing "/"; nothing otherwise.
std::optional<std::string> web_address(std::string_view text);

// The record of an account web address (empty or invalid: the built-in
// one), from the cache or one request (at most 4 s). Never fails.
Deployment of(std::string_view account);

// What the cache holds for a normalised address; never touches the network.
struct Cached {
    enum class Kind { Nothing, Failure, Record } kind = Kind::Nothing;
    Deployment record;  // when kind is Record
};
Cached cached(const std::string & web);

// One request for the record of a normalised address, no cache: GET
// web + "/api/deployment", no authorisation, 4 s in all. Nothing on any
// failure (transport, status 400 or more, no JSON, a missing or invalid
// member).
std::optional<Deployment> read(const std::string & web);

// Replaces the cache entry of a normalised address with a record, or with a
// failure mark when `outcome` is empty.
void store(const std::string & web, std::optional<Deployment> outcome);

// Drops the entry of an account web address and reads it again on a thread
// of its own; returns at once.
void refresh(std::string_view account);

// The built-in record for a normalised account web address.
Deployment fallback(const std::string & web);

// Tests: the monotonic clock the cache ages its failures by, and a way to
// empty the cache.
void set_clock_for_tests(std::function<std::chrono::steady_clock::time_point()> now);
void clear_for_tests();

}  // namespace deployment
