// The program's flow: command line, install folder, confirmation, the
// installation or uninstallation, and the outcome.
#include "cmd/lumbra-server-setup/setup.h"
#include "cmd/lumbra-server-setup/winpath.h"
#include "lib/flags/flags.h"

namespace lumbra::setup {

std::string text::confirmInstall(std::string_view folder) {
  return std::string("安装 Lumbra Server ") + setupVersion + "\n\n目录：" + std::string(folder) +
         "\n\n将创建桌面、开始菜单及卸载入口。已有配置、账户和文件会保留。是否继续？";
}

int message(Platform& p, const std::string& body, int style) {
  return p.messageBox(utf16Lossy(body), utf16Lossy(text::caption), static_cast<uint32_t>(style));
}

// Both strings are converted before the shell is called, so text that cannot be converted opens
// nothing. ShellExecuteW reports success as a value above 32; 2, for example, means the file was
// not found.
Result<void> shellOpen(Platform& p, const std::string& file, const std::string& dir) {
  auto wfile = utf16z(file);
  if (!wfile) return fail(wfile.error());
  auto wdir = utf16z(dir);
  if (!wdir) return fail(wdir.error());
  intptr_t rc = p.shellExecute(u"open", *wfile, *wdir, 1);
  if (rc <= 32) return fail("ShellExecuteW " + file + ": " + std::to_string(rc));
  return ok();
}

// Returns 2 for a bad command line, 1 when the installation or removal fails, and 0 otherwise,
// which includes help, version and a declined question.
int run(Platform& p, const std::vector<std::string>& args) {
  flags::FlagSet fs(programName);
  bool* silent = fs.boolean("silent", text::usageSilent);
  bool* uninstall = fs.boolean("uninstall", text::usageUninstall);
  bool* noIntegrate = fs.boolean("no-integrate", text::usageNoIntegrate);
  std::string* dir = fs.text("dir", text::usageDir);
  bool* version = fs.boolean("version", text::usageVersion);
  switch (fs.parse(args)) {
    case flags::FlagSet::Outcome::Error:
      p.writeStderr(fs.error() + "\n" + fs.usage());
      return 2;
    case flags::FlagSet::Outcome::Help:
      p.writeStderr(fs.usage());
      return 0;
    case flags::FlagSet::Outcome::Ok:
      break;
  }
  if (*version) {
    p.writeStdout(std::string(programName) + " " + setupVersion + "\n");
    return 0;
  }

  // The lambda gathers each failure of the real work in one result, so it is reported in one place
  // below. An empty string stands for a declined question, otherwise the value is the folder
  // worked on.
  auto outcome = [&]() -> Result<std::string> {
    auto self = p.executablePath();
    if (!self) return fail(self.error());
    std::string folder = *dir;
    if (folder.empty()) {
      // Installing puts a copy of this program into the folder, so an uninstaller started from
      // there finds its installation by its own path.
      if (*uninstall)
        folder = winpath::dir(*self);
      else
        folder = winpath::join({p.lookupEnv("LOCALAPPDATA").value_or(""), "Programs", "Lumbra Server"});
    }
    // A relative folder is resolved now, because the record, the shortcuts and the uninstall entry
    // keep the path and are used later from other working directories.
    if (!winpath::isAbs(folder)) {
      auto cwd = p.workingDirectory();
      if (!cwd) return fail(cwd.error());
      folder = winpath::abs(folder, *cwd);
    } else {
      folder = winpath::clean(folder);
    }
    // Asked only after the folder is resolved, so the user confirms the full path; a silent run
    // goes ahead without asking.
    if (!*silent) {
      std::string ask = *uninstall ? text::confirmUninstall : text::confirmInstall(folder);
      if (message(p, ask, styleQuestion) != idYes) return std::string();  // declined
    }
    auto r = *uninstall ? remove(p, folder, *noIntegrate) : install(p, folder, *self, *noIntegrate);
    if (!r) return fail(r.error());
    return folder;
  }();

  // A silent run shows no message box, so its error goes to stderr.
  if (!outcome) {
    if (*silent)
      p.writeStderr(outcome.error().message() + "\n");
    else
      message(p, text::failurePrefix + outcome.error().message(), styleError);
    return 1;
  }
  if (outcome->empty() || *silent) return 0;
  if (*uninstall) {
    message(p, text::uninstalled, styleInfo);
  } else if (message(p, text::installedStart, styleQuestion) == idYes) {
    (void)shellOpen(p, winpath::join(*outcome, "start.cmd"), *outcome);  // the launcher reports for itself
  }
  return 0;
}

}  // namespace lumbra::setup
