// Program entry: process preparation, logging, the app builder with its plugins, the application context
// on a thread of its own, then the framework's main loop, which never returns.
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/dispatch.hpp"
#include "app/setup.hpp"
#include "context/app_context.hpp"
#include "framework/app.hpp"
#include "framework/paths.hpp"
#include "framework/plugins/deep_link.hpp"
#include "framework/plugins/dialog.hpp"
#include "framework/plugins/notification.hpp"
#include "framework/plugins/shell.hpp"
#include "framework/plugins/single_instance.hpp"
#include "framework/start_failure.hpp"
#include "log/log.hpp"
#include "updater/rollback.hpp"
#include "window_behavior/activation.hpp"
#include "window_behavior/main_window.hpp"
#include "window_behavior/quit.hpp"
#ifdef TESSARO_AUTOMATION
#include "framework/test_commands.hpp"
#endif

namespace {

using namespace tessaro;

constexpr std::size_t kContextStack = 8 * 1024 * 1024;  // 8,388,608 bytes: the context is large

struct ContextJob {
  std::optional<context::AppContext> context;
};

void* create_context(void* data) {
  pthread_setname_np(pthread_self(), "app-context-gen");
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context = context::generate_context();
  } catch (...) {
    job->context.reset();
  }
  return nullptr;
}

// Creates the application context on a thread with an 8 MiB stack and waits for it.
context::AppContext create_context_on_big_stack() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, create_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) framework::fatal(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fputs("the generated application context failed during creation\n", stderr);
    std::fflush(stderr);
    std::exit(101);
  }
  return std::move(*job.context);
}

// A new version that has ended twice before it reported itself makes way for the previous one, which is
// started here instead. Runs once this start holds the single-instance lock, before anything else of the new
// version could fail: a start that only hands its arguments to the running program is never a trial start.
void settle_update(const context::AppContext& context, char** argv) {
  auto data_dir = framework::data_dir_for(context.config.identity.identifier);
  std::error_code ec;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!data_dir.ok() || ec) return;
  auto verdict = updater::settle_update_at_start(updater::install_record_file(*data_dir), executable,
                                                 context.package.version.text());
  if (verdict != updater::StartVerdict::RunPreviousVersion) return;
  ::execv(executable.c_str(), argv);
  framework::fatal(fmt::format("cannot start the previous version {}: {}", executable.string(), std::strerror(errno)));
}

bool automation_requested(const std::vector<std::string>& args) {
#ifdef TESSARO_AUTOMATION
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i] == "--automation") return true;
#else
  (void)args;
#endif
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a closed pipe or socket must fail with an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  try {
    log::install({.filter = log::filter_from_environment(), .color = log::color_from_environment()});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::exit(101);
  }

  std::vector<std::string> args(argv, argv + argc);
  const bool automation = automation_requested(args);

  framework::AppBuilder builder;
  // Plugins in their fixed order: single instance, deep link, dialog, file system, notification, shell,
  // updater. The file-system plugin has no command the page uses and the updater is driven by the program's
  // own commands: neither needs a framework plugin here.
  builder.plugin(std::make_unique<framework::SingleInstancePlugin>(
      [](const framework::AppHandle& app, const framework::SecondStart& start) {
        window_behavior::on_second_instance(app, start.args, start.cwd, start.startup_id);
      },
      [argv](const framework::AppHandle& app) { settle_update(app.context(), argv); }));
  builder.plugin(std::make_unique<framework::DeepLinkPlugin>());
  builder.plugin(std::make_unique<framework::DialogPlugin>());
  builder.plugin(std::make_unique<framework::NotificationPlugin>());
  builder.plugin(std::make_unique<framework::ShellPlugin>());
  builder.setup(app::setup_app);
  builder.invoke_handler([automation](const framework::AppHandle& app, framework::InvokeRequest& request,
                                      framework::Responder& responder) {
#ifdef TESSARO_AUTOMATION
    if (automation && framework::testing::handle_test_command(app, request, responder)) return true;
#else
    (void)automation;
#endif
    return app::invoke_handler(app, request, responder);
  });

  auto context = create_context_on_big_stack();
  auto policy_context = std::make_shared<const context::AppContext>(context);
  auto app = builder.build(
      std::move(context),
      {.page_policy =
           [policy_context](std::string_view key, std::span<const std::string> nonces, std::string_view media_origin) {
             return context::policy_for_page(*policy_context, key, nonces, media_origin);
           },
       .app_origin = std::string(context::kAppOrigin),
       .main_window = std::string(window_behavior::kMainWindowLabel),
       .bridge_global = "__TESSARO__",
       .args = args,
       .automation = automation});
  if (!app.ok())
    framework::start_failed(fmt::format("应用启动失败: Error(\"{}\")", app.error().text()), app.error().text());
  app->run(window_behavior::on_run_event);
}
