// The guides' shared script: section search, copy buttons and the
// service status line. Spliced into each guide page when it is served.
(function () {
  var search = document.getElementById("search");
  var empty = document.getElementById("empty");
  var status = document.getElementById("status");
  var sections = Array.prototype.slice.call(document.querySelectorAll("main article[id]"));
  search.addEventListener("input", function () {
    var q = search.value.trim().toLowerCase();
    var shown = 0;
    sections.forEach(function (s) {
      var match = q === "" || s.textContent.toLowerCase().indexOf(q) !== -1;
      s.hidden = !match;
      if (match) shown++;
    });
    empty.hidden = shown !== 0;
  });
  function copyText(text) {
    if (navigator.clipboard && navigator.clipboard.writeText) return navigator.clipboard.writeText(text);
    return new Promise(function (resolve, reject) {
      var area = document.createElement("textarea");
      area.value = text;
      area.setAttribute("readonly", "");
      area.style.position = "fixed";
      area.style.opacity = "0";
      document.body.appendChild(area);
      area.select();
      var done = false;
      try { done = document.execCommand("copy"); } catch (e) { done = false; }
      document.body.removeChild(area);
      if (done) resolve(); else reject(new Error("copy refused"));
    });
  }
  Array.prototype.forEach.call(document.querySelectorAll(".cmd button"), function (button) {
    var label = button.textContent;
    var timer = 0;
    button.addEventListener("click", function () {
      var text = button.closest(".cmd").querySelector("pre").textContent;
      function say(t) {
        button.textContent = t;
        clearTimeout(timer);
        timer = setTimeout(function () { button.textContent = label; }, 1500);
      }
      copyText(text).then(function () { say("已复制"); }, function () { say("请选中命令复制"); });
    });
  });
  fetch("/api/upload/config", { headers: { Accept: "application/json" } })
    .then(function (r) {
      if (!r.ok) throw new Error("HTTP " + r.status);
      return r.json();
    })
    .then(function (c) {
      var supported = function (m) { return c[m] && c[m].supported ? "已支持" : "尚未部署"; };
      status.textContent = "当前服务：CLI " + ((c.client && c.client.version) || "未声明") +
        " · 队列 " + supported("queues") + " · 下载密码 " + supported("passwordProtection");
    })
    .catch(function () { status.textContent = "能力检查失败，请确认当前实例可访问。"; });
})();
