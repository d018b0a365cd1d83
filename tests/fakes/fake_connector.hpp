// A scriptable personal-data source for the indexer's tests. The test keeps a `ConnectorScript`
// and publishes the source's content under growing change markers; the `FakeConnector` the
// indexer owns answers from it as a real source would: `collect` after a marker returns the
// conversations that changed since the content published under that marker, each whole. It also
// fails the ways real sources fail: a check that says why the source cannot be read, a cursor or
// a collection that fails, and a collection that throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connectors.hpp"

namespace fakes {

// What a `FakeConnector` answers, and what it was asked. Thread-safe: the test scripts it while
// the indexer's threads call the connector.
class ConnectorScript {
public:
    enum class CollectFault { None, Fail, Throw };

    // Makes `groups` the source's whole content at change marker `cursor`; every published
    // content is remembered under its marker, so later collections can tell what changed.
    void publish(std::int64_t cursor, std::vector<connectors::Group> groups);
    // A set text makes `check` fail with it (a finished sentence, as real sources give).
    void fail_check(std::optional<std::string> why);
    // A set text makes `cursor` fail with it.
    void fail_cursor(std::optional<std::string> why);
    // `Fail` makes `collect` return an error with `why`, `Throw` throw std::runtime_error(why).
    void fault_collect(CollectFault fault, std::string why = {});
    // Where the source says its database lives.
    void set_watch(std::optional<connectors::WatchSpec> watch);

    int checks() const;
    int cursors() const;
    // The `since` of every collection so far, in order (nothing: a full collection).
    std::vector<std::optional<std::int64_t>> collects() const;
    // When each collection began (monotonic), in order.
    std::vector<std::chrono::steady_clock::time_point> collect_times() const;

private:
    friend class FakeConnector;

    mutable std::mutex mu_;
    std::int64_t cursor_ = 0;
    std::map<std::int64_t, std::vector<connectors::Group>> history_;
    std::optional<std::string> check_error_;
    std::optional<std::string> cursor_error_;
    CollectFault fault_ = CollectFault::None;
    std::string fault_why_;
    std::optional<connectors::WatchSpec> watch_;
    int checks_ = 0;
    int cursors_ = 0;
    std::vector<std::optional<std::int64_t>> collects_;
    std::vector<std::chrono::steady_clock::time_point> collect_times_;
};

class FakeConnector final : public connectors::Connector {
public:
    FakeConnector(std::string id, std::string name, std::shared_ptr<ConnectorScript> script);

    std::string id() const override { return id_; }
    std::string name() const override { return name_; }
    std::optional<connectors::WatchSpec> watch() const override;
    Status check() override;
    Result<std::int64_t> cursor() override;
    // Without `since`: the content published last. With it: the groups of the content published
    // last that are new or differ from those published under `since` (all of them when nothing
    // was published under it); conversations that disappeared are not returned, as a real source
    // cannot return what it no longer has.
    Result<std::vector<connectors::Group>> collect(std::optional<std::int64_t> since,
                                                   const people::People& people) override;

private:
    std::string id_;
    std::string name_;
    std::shared_ptr<ConnectorScript> script_;
};

}  // namespace fakes
