// Statement texts of the people views, shared by the views and the tests that compare the
// prefix-range forms with the plain prefix tests they replace. Internal to the graph module.
#pragma once

namespace graph::sql {

// A document path lies under a conversation prefix when it begins with the prefix and "/". The
// plain test, substr(path, 1, length(prefix) + 1) = prefix || '/', cannot use the path index;
// the byte range [prefix || '/', prefix || '0') holds exactly the same paths ('0' follows '/')
// and is served by the unique path index.

inline constexpr const char* people_prefix_test =
    "SELECT p.key, p.name, p.kind,\n"
    "                group_concat(DISTINCT pc.source),\n"
    "                (SELECT max(d.mtime) FROM documents d JOIN person_conversations x ON substr(d.path, 1, length(x.prefix) + 1) = x.prefix || '/' WHERE x.person_key = p.key),\n"
    "                (SELECT count(*) FROM facts f WHERE f.person_key = p.key AND f.kind = 'promise' AND f.status = 'open' AND f.ts >= ?3)\n"
    "         FROM persons p JOIN person_conversations pc ON pc.person_key = p.key\n"
    "         WHERE p.key LIKE ?1\n"
    "         GROUP BY p.key\n"
    "         ORDER BY 5 DESC\n"
    "         LIMIT ?2";

inline constexpr const char* people =
    "SELECT p.key, p.name, p.kind,\n"
    "                group_concat(DISTINCT pc.source),\n"
    "                (SELECT max(d.mtime) FROM person_conversations x JOIN documents d ON d.path >= x.prefix || '/' AND d.path < x.prefix || '0' WHERE x.person_key = p.key),\n"
    "                (SELECT count(*) FROM facts f WHERE f.person_key = p.key AND f.kind = 'promise' AND f.status = 'open' AND f.ts >= ?3)\n"
    "         FROM persons p JOIN person_conversations pc ON pc.person_key = p.key\n"
    "         WHERE p.key LIKE ?1\n"
    "         GROUP BY p.key\n"
    "         ORDER BY 5 DESC\n"
    "         LIMIT ?2";

// The people list's row of one key: the same columns as `people` for that entry alone.
inline constexpr const char* person_entry =
    "SELECT p.key, p.name, p.kind,\n"
    "                group_concat(DISTINCT pc.source),\n"
    "                (SELECT max(d.mtime) FROM person_conversations x JOIN documents d ON d.path >= x.prefix || '/' AND d.path < x.prefix || '0' WHERE x.person_key = p.key),\n"
    "                (SELECT count(*) FROM facts f WHERE f.person_key = p.key AND f.kind = 'promise' AND f.status = 'open' AND f.ts >= ?3)\n"
    "         FROM persons p JOIN person_conversations pc ON pc.person_key = p.key\n"
    "         WHERE p.key = ?1\n"
    "         GROUP BY p.key\n"
    "         LIMIT ?2";

// How many entries the people list holds in all.
inline constexpr const char* entry_count =
    "SELECT count(*) FROM (SELECT p.key FROM persons p JOIN person_conversations pc ON pc.person_key = p.key GROUP BY p.key)";

inline constexpr const char* excerpts_prefix_test =
    "SELECT d.path, d.source, d.title, c.content, d.mtime FROM documents d JOIN chunks c ON c.doc_id = d.id\n"
    "         WHERE substr(d.path, 1, length(?1) + 1) = ?1 || '/' ORDER BY d.mtime DESC LIMIT 30";

inline constexpr const char* excerpts =
    "SELECT d.path, d.source, d.title, c.content, d.mtime FROM documents d JOIN chunks c ON c.doc_id = d.id\n"
    "         WHERE d.path >= ?1 || '/' AND d.path < ?1 || '0' ORDER BY d.mtime DESC LIMIT 30";

// ?1 a LIKE pattern with "\" as its escape character.
inline constexpr const char* groups_prefix_test =
    "SELECT DISTINCT p.name FROM persons p JOIN person_conversations pc ON pc.person_key = p.key\n"
    "             JOIN documents d ON substr(d.path, 1, length(pc.prefix) + 1) = pc.prefix || '/'\n"
    "             JOIN chunks c ON c.doc_id = d.id\n"
    "             WHERE p.kind = 'group' AND c.content LIKE ?1 ESCAPE '\\' LIMIT 8";

// CROSS JOIN keeps SQLite's join order: from the groups through their windows' path ranges to
// the chunks, instead of testing the pattern on every chunk of the store first.
inline constexpr const char* groups =
    "SELECT DISTINCT p.name FROM persons p CROSS JOIN person_conversations pc ON pc.person_key = p.key\n"
    "             CROSS JOIN documents d ON d.path >= pc.prefix || '/' AND d.path < pc.prefix || '0'\n"
    "             CROSS JOIN chunks c ON c.doc_id = d.id\n"
    "             WHERE p.kind = 'group' AND c.content LIKE ?1 ESCAPE '\\' LIMIT 8";

}  // namespace graph::sql
