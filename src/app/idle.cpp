/*
 * Each idle slot is filled only while it is still unset, so a caller that supplies its own keeps
 * it. The data folder comes from the options, else from `home::data_dir`.
 */
#include "idle.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "home.hpp"
#include "logging.hpp"
#include "platform/keychain.hpp"
#include "reminders.hpp"
#include "selftest/run.hpp"
#include "topics.hpp"

namespace idle {

void compose(extractor::Options& options) {
    std::optional<std::filesystem::path> data_dir = options.data_dir;
    if (!data_dir) {
        if (auto dir = home::data_dir()) data_dir = *dir;
    }
    // The plan step needs a data folder, so without one it stays unset; the other two slots do not
    // depend on it.
    if (!options.plan_step && data_dir) {
        // The plan rebuild reads the cloud settings and sharing rules of the same data folder,
        // with the same key store and provider addresses as the cloud reader.
        keychain::KeyStore& keys = options.key_store != nullptr ? *options.key_store : keychain::system_store();
        // The namer is built once, here, and moved into the closure, so every rebuild reuses it.
        auto namer = topics::namer_source(*data_dir, keys, options.cloud_endpoints);
        options.plan_step = [namer = std::move(namer)](db::Connection& conn,
                                                       const extractor::StatusWriter& write_status) {
            // Each pause is reported through the status writer with `true` and the pause text.
            topics::rebuild(conn, namer, [&](std::string_view paused) { write_status(true, std::string(paused)); });
        };
    }
    if (!options.reminders_sync) {
        options.reminders_sync = [](db::Connection& conn) -> Result<extractor::RemindersReport> {
            auto report = reminders::sync(conn);
            if (!report) return std::move(report).error();
            return extractor::RemindersReport{report->added, report->closed, report->ticked, report->to_string()};
        };
    }
    if (!options.self_test) {
        options.self_test = [](db::Connection& conn, llm::LlmClient& llm) {
            // A failing self-test is only logged; the idle work goes on.
            if (auto ran = selftest::run_if_model_changed(conn, llm); !ran) {
                logging::get("vantel_lib::extractor")->warn("self-test: {}", ran.error().display());
            }
        };
    }
}

}  // namespace idle
