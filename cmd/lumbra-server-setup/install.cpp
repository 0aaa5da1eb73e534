// Installation: every check that can run before the disk is touched runs
// first; the files that will be replaced are read into memory, each file is
// replaced atomically, the record is written last, and a failure puts back
// every file this run wrote.
#include <algorithm>

#include "cmd/lumbra-server-setup/setup.h"
#include "cmd/lumbra-server-setup/winpath.h"

namespace lumbra::setup {

void describe(json::Fields& f, installation& r) {
  f("Product", r.Product);
  f("Version", r.Version);
  f("Dir", r.Dir);
  f("Files", r.Files);
  f("Integrated", r.Integrated);
}

std::string encodeRecord(const installation& r) {
  json::Ordered o;
  o["Product"] = r.Product;
  o["Version"] = r.Version;
  o["Dir"] = r.Dir;
  o["Files"] = json::Ordered::array();
  for (const auto& f : r.Files) o["Files"].push_back(f);
  o["Integrated"] = r.Integrated;
  return json::dumpIndented(o);
}

Result<installation> readRecord(Platform& p, const std::string& folder) {
  auto bytes = p.readFile(winpath::join(folder, recordName));
  if (!bytes) return fail(bytes.error());
  auto parsed = json::parseStrict(*bytes);
  installation rec;
  if (!parsed || !json::decode(*parsed, rec) || rec.Product != productName ||
      !winpath::equalFold(winpath::clean(rec.Dir), winpath::clean(folder)))
    return fail(text::notInstallDir);
  for (const auto& name : rec.Files) {
    if (!safeName(name) || winpath::equalFold(name, "settings.json") || winpath::equalFold(name, "admin-token.txt"))
      return fail(text::badRecord);
  }
  return rec;
}

Result<void> checkStopped(Platform& p, const std::string& folder) {
  std::string exe = winpath::join(folder, "lumbra-server.exe");
  auto st = p.stat(exe);
  if (!st) {
    if (is(st.error(), errNotExist)) return ok();
    return fail(st.error());
  }
  if (!p.openForWriting(exe)) return fail(text::serverRunning);
  return ok();
}

Result<void> checkDir(Platform& p, const std::string& folder) {
  // A share given without its trailing separator is its root as well.
  if (!winpath::isAbs(folder) || winpath::isVolumeRoot(folder) ||
      folder.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos)
    return fail(text::badDir);
  auto list = p.listDir(folder);
  if (!list) {
    if (is(list.error(), errNotExist)) return ok();
    return fail(list.error());
  }
  if (!list->empty() && !readRecord(p, folder)) {
    for (const char* name : {"lumbra-server.exe", "settings.json", "start.ps1"}) {
      auto st = p.stat(winpath::join(folder, name));
      if (!st || !st->regular) return fail(text::dirNotEmpty);
    }
  }
  return checkStopped(p, folder);
}

Result<void> atomicFile(Platform& p, const std::string& path, std::string_view bytes, bool privateFile) {
  std::string folder = winpath::dir(path);
  std::string tmp;
  uint64_t file = 0;
  for (int attempt = 0;; attempt++) {
    tmp = winpath::join(folder, ".server-setup-" + std::to_string(p.randomNumber()));
    auto f = p.createNew(tmp);
    if (f) {
      file = *f;
      break;
    }
    if (!is(f.error(), errExist) || attempt >= 10000) return fail(f.error());
  }
  Result<void> err = p.writeFile(file, bytes);
  if (err) err = p.flushFile(file);
  if (auto c = p.closeFile(file); err && !c) err = c;
  // The access list is set while the file is still the temporary one, so
  // the settings are never readable by others under their real name.
  if (err && privateFile) err = p.protectPrivate(tmp);
  if (err) err = p.rename(tmp, path);
  if (!err) (void)p.removeFile(tmp);
  return err;
}

namespace {

// Puts back what a failed run wrote: the old bytes where there were some,
// nothing where there was nothing. Its own failures cannot be helped.
void rollback(Platform& p, const std::string& folder, const std::vector<std::string>& written,
              const std::map<std::string, std::string>& backup) {
  for (const auto& name : written) {
    std::string path = winpath::join(folder, name);
    if (auto it = backup.find(name); it != backup.end())
      (void)atomicFile(p, path, it->second);
    else
      (void)p.removeFile(path);
  }
}

}  // namespace

Result<void> install(Platform& p, const std::string& folder, const std::string& setupPath, bool noIntegrate) {
  auto payload = unpack(p);
  if (!payload) return fail(payload.error());
  if (auto r = checkDir(p, folder); !r) return r;
  if (auto r = p.makeDirs(folder); !r) return r;

  Payload set = std::move(*payload);
  auto settings = p.stat(winpath::join(folder, "settings.json"));
  if (settings) {
    if (!settings->regular) return fail(text::settingsNotFile);
    set.erase("settings.json");
  } else if (!is(settings.error(), errNotExist)) {
    return fail(settings.error());
  }
  auto self = p.readFile(setupPath);
  if (!self) return fail(self.error());
  set[uninstallerName] = std::move(*self);

  // Byte order: the map's order. The record goes last.
  std::vector<std::string> order;
  installation rec{productName, setupVersion, folder, {}, !noIntegrate};
  for (const auto& [name, bytes] : set) {
    order.push_back(name);
    if (name != "settings.json" && name != recordName) rec.Files.push_back(name);
  }
  set[recordName] = encodeRecord(rec);
  order.erase(std::remove(order.begin(), order.end(), recordName), order.end());
  order.push_back(recordName);

  std::map<std::string, std::string> backup;
  for (const auto& name : order) {
    auto old = p.readFile(winpath::join(folder, name));
    if (old)
      backup.emplace(name, std::move(*old));
    else if (!is(old.error(), errNotExist))
      return fail(old.error());
  }

  std::vector<std::string> written;
  for (const auto& name : order) {
    if (auto r = atomicFile(p, winpath::join(folder, name), set[name], name == "settings.json"); !r) {
      rollback(p, folder, written, backup);
      return r;
    }
    written.push_back(name);
  }
  if (!noIntegrate) {
    if (auto r = integrate(p, folder, false); !r) {
      rollback(p, folder, written, backup);
      return r;
    }
  }
  return ok();
}

}  // namespace lumbra::setup
