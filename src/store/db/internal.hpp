// The store's own internals: the connection's SQLite handle and its statement cache. Only the
// store's files include this; the layers above use db/sql.hpp.
#pragma once

#include <filesystem>
#include <string>
#include <unordered_map>

#include <sqlite3.h>

#include "db.hpp"
#include "db/sql.hpp"

namespace db {

struct Connection::Impl {
    sqlite3* handle = nullptr;
    std::filesystem::path path;

    struct Cached {
        sqlite3_stmt* stmt = nullptr;
        bool borrowed = false;
    };
    // Keyed by the statement text; nodes are stable, so a borrowed statement can point at its
    // entry's flag.
    std::unordered_map<std::string, Cached> cache;

    ~Impl();
};

}  // namespace db
