// Drives the real key store and the cloud settings from the command line, one call per run, so a
// test can run a sequence of them inside a throw-away D-Bus session with its own keyring. Prints
// one line per call:
//   keychain-probe add|update SERVICE ACCOUNT SECRET
//   keychain-probe copy|remove SERVICE ACCOUNT
//     "ok", "ok <bytes>" (copy), "duplicate", "not-found" or "failed: <message>"
//   keychain-probe cloud-save FILE [KEY]   saves Claude settings with KEY (none without it):
//     "ok" or the failure's text
//   keychain-probe cloud-load FILE         "key <key>" or "no key"

#include <cstdio>
#include <string>

#include "cloud.hpp"
#include "platform/keychain.hpp"

namespace {

int print_reply(const keychain::Reply& r, bool with_data) {
    switch (r.code) {
        case keychain::Code::Ok:
            std::printf(with_data ? "ok %s\n" : "ok\n", r.data.c_str());
            return 0;
        case keychain::Code::DuplicateItem: std::printf("duplicate\n"); return 0;
        case keychain::Code::NotFound: std::printf("not-found\n"); return 0;
        case keychain::Code::Failed: std::printf("failed: %s\n", r.message.c_str()); return 0;
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string op = argv[1];
    auto& store = keychain::system_store();

    if (op == "cloud-save") {
        cloud::CloudSettings s;
        s.provider = cloud::Provider::Anthropic;
        if (argc > 3) s.api_key = argv[3];
        const Status saved = s.save(argv[2]);
        std::printf("%s\n", saved ? "ok" : saved.error().display().c_str());
        return 0;
    }
    if (op == "cloud-load") {
        const auto s = cloud::CloudSettings::load(argv[2]);
        std::printf(s.api_key ? "key %s\n" : "no key\n", s.api_key ? s.api_key->c_str() : "");
        return 0;
    }

    if (argc < 4) return 2;
    const keychain::Item item{argv[2], argv[3]};
    if (op == "add" && argc == 5) return print_reply(store.add(item, argv[4]), false);
    if (op == "update" && argc == 5) return print_reply(store.update(item, argv[4]), false);
    if (op == "copy") return print_reply(store.copy(item), true);
    if (op == "remove") return print_reply(store.remove(item), false);
    return 2;
}
