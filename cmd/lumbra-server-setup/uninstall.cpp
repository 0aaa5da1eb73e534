// Uninstallation by the record: only what the record lists goes; settings,
// the credential file and data stay. The running uninstaller cannot delete
// its own file, so a hidden Windows PowerShell deletes it after a pause.
#include "cmd/lumbra-server-setup/setup.h"
#include "cmd/lumbra-server-setup/winpath.h"
#include "lib/crypto/crypto.h"

namespace lumbra::setup {

std::string cleanupScript() {
  // The folder comes from the environment, never from the script text, so
  // blanks, quotes and any letters in it need no quoting.
  return "$ErrorActionPreference = 'SilentlyContinue'\n"
         "Start-Sleep -Seconds 2\n"
         "$d = $env:" +
         std::string(cleanupDirVariable) +
         "\n"
         "try { [System.IO.File]::Delete([System.IO.Path]::Combine($d, 'uninstall-server.exe')) } catch { }\n"
         "try { [System.IO.Directory]::Delete($d, $false) } catch { }\n";
}

std::string escapeArg(std::string_view s) {
  if (s.empty()) return "\"\"";
  bool quote = s.find_first_of(" \t\"") != std::string_view::npos;
  if (!quote) return std::string(s);
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : s) {
    if (c == '\\') {
      slashes++;
    } else if (c == '"') {
      out.append(slashes + 1, '\\');
      slashes = 0;
    } else {
      slashes = 0;
    }
    out += c;
  }
  out.append(slashes, '\\');
  out += '"';
  return out;
}

ProcessLaunch cleanupProcess(const std::string& systemRoot, const std::string& folder,
                           const std::vector<std::string>& environment) {
  ProcessLaunch launch;
  launch.program = winpath::join({systemRoot, "System32", "WindowsPowerShell", "v1.0", "powershell.exe"});
  std::u16string script = utf16Lossy(cleanupScript());
  std::string le;
  for (char16_t u : script) {
    le += static_cast<char>(u & 0xFF);
    le += static_cast<char>(u >> 8);
  }
  launch.args = {"-NoProfile", "-NonInteractive", "-EncodedCommand", crypto::base64Std(le)};
  launch.commandLine = escapeArg(launch.program);
  for (const auto& a : launch.args) {
    launch.commandLine += ' ';
    launch.commandLine += escapeArg(a);
  }
  std::string prefix = std::string(cleanupDirVariable) + "=";
  for (const auto& kv : environment) {
    // Names of the environment have no case on Windows: an inherited value
    // of the same name gives way to the folder.
    if (kv.size() >= prefix.size() && winpath::equalFold(kv.substr(0, prefix.size()), prefix)) continue;
    launch.env.push_back(kv);
  }
  launch.env.push_back(prefix + folder);
  // Not the install folder, which the uninstaller's shortcut starts it in:
  // a folder that is a process's working folder cannot be deleted.
  launch.workingDir = winpath::dir(winpath::clean(folder));
  return launch;
}

Result<void> remove(Platform& p, const std::string& folder, bool noIntegrate) {
  auto rec = readRecord(p, folder);
  if (!rec) return fail(rec.error());
  if (auto r = checkStopped(p, folder); !r) return r;
  if (rec->Integrated && !noIntegrate) {
    if (auto r = integrate(p, folder, true); !r) return r;
  }
  for (const auto& name : rec->Files) {
    if (winpath::equalFold(name, uninstallerName)) continue;
    auto r = p.removeFile(winpath::join(folder, name));
    if (!r && !is(r.error(), errNotExist)) return r;
  }
  if (auto r = p.removeFile(winpath::join(folder, recordName)); !r) return r;
  auto launch = cleanupProcess(p.lookupEnv("SystemRoot").value_or(""), folder, p.environment());
  return p.startHidden(launch.program, launch.commandLine, launch.env, launch.workingDir);
}

}  // namespace lumbra::setup
