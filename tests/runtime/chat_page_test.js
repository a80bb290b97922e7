// The chat page's pure functions, taken from the page inside the server script and run in Node.
"use strict";
const assert = require("assert");
const fs = require("fs");
const path = require("path");
const vm = require("vm");
// Values from the page's own context: compare by content, not by realm.
const same = (actual, expected) => assert.deepStrictEqual(JSON.parse(JSON.stringify(actual)), expected);

const script = fs.readFileSync(path.join(__dirname, "..", "..", "runtime", "server.py"), "utf8");
const begin = script.indexOf("// --- pure functions");
const end = script.indexOf("// --- end of pure functions ---");
assert(begin > 0 && end > begin, "the page marks its pure functions");
const page = {};
vm.runInNewContext(script.slice(begin, end) + "\nObject.assign(exports, {conversationTitle, splitSseLines, parseSseLine, renderMarkdown, readHistory, themeOf, newConversationId});", {exports: page, URL});

// Titles
assert.strictEqual(page.conversationTitle([]), "新建对话");
assert.strictEqual(page.conversationTitle([{role: "user", content: "  hello\n\n  world  "}]), "hello world");
const forty = "一二三四五六七八九十".repeat(4);
assert.strictEqual(page.conversationTitle([{role: "user", content: forty}]), forty.slice(0, 32));
assert.strictEqual(page.conversationTitle([{role: "user", content: [{type: "text", text: ""}, {type: "image_url", image_url: {url: "data:image/png;base64,AA"}}]}]), "图片对话");

// Stream lines: a line split across two reads is parsed once complete; [DONE] ends nothing.
let split = page.splitSseLines("", 'data: {"choices":[{"delta":{"content":"He');
same(split.lines, []);
split = page.splitSseLines(split.rest, 'llo","tokens_per_second":3.25}}]}\n\ndata: [DONE]\n\n');
same(split.lines.map(page.parseSseLine), [{content: "Hello", speed: 3.25}, null, null, null]);
same(page.parseSseLine('data: {"error":{"message":"RuntimeError: x"}}'), {error: "RuntimeError: x"});
same(page.parseSseLine('data: {"error":{}}'), {error: "推理失败"});
assert.strictEqual(page.parseSseLine("data: not json"), null);

// Markdown
const md = (t) => page.renderMarkdown(t, "http://127.0.0.1:9000/");
assert.strictEqual(md("<think>plan\n\nmore"), '<div class="thinking"><p>plan</p><p>more</p></div>');
assert.strictEqual(md("a <THINK>x</think> b"), '<p>a </p><div class="thinking"><p>x</p></div><p> b</p>');
assert.strictEqual(md("[x](javascript:void0) [y](data:text/html,hi)"), "<p>x y</p>");
assert.strictEqual(md('[site](https://a.example/p "T")'), '<p><a href="https://a.example/p" target="_blank" rel="noopener noreferrer" title="T">site</a></p>');
assert.strictEqual(md("<b>hi</b> **bold** `a<b>`"), "<p>&lt;b&gt;hi&lt;/b&gt; <strong>bold</strong> <code>a&lt;b&gt;</code></p>");
assert.strictEqual(md("```js\nlet a = 1 < 2;\n```"), '<pre><button class="copy">复制代码</button><code>let a = 1 &lt; 2;</code></pre>');
assert.strictEqual(md("~~~\nopen fence"), '<pre><button class="copy">复制代码</button><code>open fence</code></pre>');
// Emphasis never reaches into generated markup: addresses, attributes and code spans keep their "_" and "*".
const link = (href, label) => `<a href="${href}" target="_blank" rel="noopener noreferrer">${label}</a>`;
assert.strictEqual(md("[docs](https://example.com/some_path_name)"), `<p>${link("https://example.com/some_path_name", "docs")}</p>`);
assert.strictEqual(md("[a](https://x.example/) and [b](https://y.example/)"),
  `<p>${link("https://x.example/", "a")} and ${link("https://y.example/", "b")}</p>`);
assert.strictEqual(md("[*it* `a_b_c`](https://x.example/a*b*c) _em_"),
  `<p>${link("https://x.example/a*b*c", "<em>it</em> <code>a_b_c</code>")} <em>em</em></p>`);
// Balanced parentheses belong to the address; the first unbalanced ")" ends the link.
const links = [
  ["[Foo](https://en.wikipedia.org/wiki/Foo_(bar))", `<p>${link("https://en.wikipedia.org/wiki/Foo_(bar)", "Foo")}</p>`],
  ["[x](javascript:alert(1))", "<p>x</p>"],
  ["[n](https://a.example/f(a(b))c) after", `<p>${link("https://a.example/f(a(b))c", "n")} after</p>`],
  ["([p](https://a.example/q)) end", `<p>(${link("https://a.example/q", "p")}) end</p>`],
  ['[t](https://a.example/x_(y) "T")', '<p><a href="https://a.example/x_(y)" target="_blank" rel="noopener noreferrer" title="T">t</a></p>'],
];
for (const [text, html] of links) assert.strictEqual(md(text), html, text);
// The address is read as written, not from the escaped text and not with code spans taken out: the
// attribute holds what the URL parser makes of it (quotes and angle brackets percent-encoded by it),
// escaped so that a browser reads back that very address. Unsafe schemes keep only the label.
const addresses = [
  ["[x](https://en.wikipedia.org/wiki/Conan_O'Brien)", "https://en.wikipedia.org/wiki/Conan_O&#39;Brien"],
  ["[c](https://a.example/`x`)", "https://a.example/%60x%60"],
  ["[c](https://a.example/p?q=`x`#`y`)", "https://a.example/p?q=`x`#%60y%60"],
  ["[a](https://a.example/<b>)", "https://a.example/%3Cb%3E"],
  ['[q](https://a.example/say"hi")', "https://a.example/say%22hi%22"],
  ["[m](https://a.example/?a=1&b=2&amp;c)", "https://a.example/?a=1&amp;b=2&amp;amp;c"],
  ['[e](mailto:me@a.example?subject="hi")', "mailto:me@a.example?subject=%22hi%22"],
  ["[r](/wiki/O'Brien)", "http://127.0.0.1:9000/wiki/O&#39;Brien"],
  ["[j](javascript:alert('x'))", null],
  ["[j](JavaScript:alert`1`)", null],
  ['[j](javascript:"x")', null],
  ["[d](data:text/html,<b>x</b>)", null],
];
for (const [text, href] of addresses) {
  const label = text.slice(1, text.indexOf("]"));
  assert.strictEqual(md(text), href === null ? `<p>${label}</p>` : `<p>${link(href, label)}</p>`, text);
}
assert.strictEqual(md('[t](https://a.example/ "Say <hi> & \'bye\'")'),
  '<p><a href="https://a.example/" target="_blank" rel="noopener noreferrer" title="Say &lt;hi&gt; &amp; &#39;bye&#39;">t</a></p>');
// A code span in the label stays code and may hold "]"; one that starts in the address does not exist.
assert.strictEqual(md("[`a]b` c](https://a.example/) `d`"),
  `<p>${link("https://a.example/", "<code>a]b</code> c")} <code>d</code></p>`);
assert.strictEqual(md("`x*y*z` and *w*"), "<p><code>x*y*z</code> and <em>w</em></p>");
// A stray NUL in the answer cannot pose as a held-aside mark.
assert.strictEqual(md("a\u00000\u0000b `c`"), "<p>a0b <code>c</code></p>");
// Any non-space run after the fence names the language.
for (const lang of ["c++", "objective-c", "shell-session", "c#", "{.py}"]) {
  assert.strictEqual(md("```" + lang + "\nint a_b_c;\n```\nafter *x*"),
    '<pre><button class="copy">复制代码</button><code>int a_b_c;</code></pre><p>after <em>x</em></p>', lang);
}
assert.strictEqual(md("## Title ##\n---"), "<h2>Title</h2><hr>");
assert.strictEqual(md("| a | b |\n|:---|---:|\n| 1 |"), '<table><thead><tr><th style="text-align:left">a</th><th style="text-align:right">b</th></tr></thead><tbody><tr><td style="text-align:left">1</td><td style="text-align:right"></td></tr></tbody></table>');
assert.strictEqual(md("> quoted *it*"), "<blockquote><p>quoted <em>it</em></p></blockquote>");
assert.strictEqual(md("- a\n- b\n1. c"), "<ul><li>a</li><li>b</li></ul><ol><li>c</li></ol>");
assert.strictEqual(md("line one\nline two\n\nnext"), "<p>line one<br>line two</p><p>next</p>");

// Ordinary answers show as written: a "*" or "_" is emphasis only where common renderers take it
// (an opener before a non-space, a closer after one, never "_" inside a word); numbered lists keep
// their numbers across blank lines; a fence ends only at a run as long as its own.
const pre = (code) => `<pre><button class="copy">复制代码</button><code>${code}</code></pre>`;
const ordinary = [
  ["Compute 2 * 3 * 4 = 24.", "<p>Compute 2 * 3 * 4 = 24.</p>"],
  ["5 * (3 + 4) = 35 and 6*7 = 42, so a * b * c.", "<p>5 * (3 + 4) = 35 and 6*7 = 42, so a * b * c.</p>"],
  ["Raise max_new_tokens and keep top_p.", "<p>Raise max_new_tokens and keep top_p.</p>"],
  ["Edit file_name.py and other_file.py", "<p>Edit file_name.py and other_file.py</p>"],
  ["See https://example.com/a_b_c and a_b.", "<p>See https://example.com/a_b_c and a_b.</p>"],
  ["A _private name, a __dunder one and ~5 minutes.", "<p>A _private name, a __dunder one and ~5 minutes.</p>"],
  ["## The max_new_tokens option", "<h2>The max_new_tokens option</h2>"],
  ["| name | use |\n|---|---|\n| top_k | 2 * 3 |",
    "<table><thead><tr><th>name</th><th>use</th></tr></thead><tbody><tr><td>top_k</td><td>2 * 3</td></tr></tbody></table>"],
  ["**Note:** keep *this*, _that_ and ~~old~~.", "<p><strong>Note:</strong> keep <em>this</em>, <em>that</em> and <del>old</del>.</p>"],
  ["*a **b** c* and ***both***", "<p><em>a <strong>b</strong> c</em> and <em><strong>both</strong></em></p>"],
  ["**bold**text, __bold__text and 这是*重点*内容", "<p><strong>bold</strong>text, __bold__text and 这是<em>重点</em>内容</p>"],
  ["*open only and closed only*", "<p><em>open only and closed only</em></p>"],
  ["not *emphasis * here", "<p>not *emphasis * here</p>"],
  ["**two\nlines**", "<p><strong>two<br>lines</strong></p>"],
  ["1. a\n\n2. b\n\n3. c", "<ol><li>a</li><li>b</li><li>c</li></ol>"],
  ["3. x\n4. y", '<ol start="3"><li>x</li><li>y</li></ol>'],
  ["Steps:\n\n1. Install\n\nThen:\n\n2. Run", '<p>Steps:</p><ol><li>Install</li></ol><p>Then:</p><ol start="2"><li>Run</li></ol>'],
  ["- a\n\n- b\n\n1) c", "<ul><li>a</li><li>b</li></ul><ol><li>c</li></ol>"],
  ["0. zero\n1234567890. ten digits", '<ol start="0"><li>zero</li></ol><p>1234567890. ten digits</p>'],
  ["````markdown\n```python\nprint(a_b * 2)\n```\n````\nafter", pre("```python\nprint(a_b * 2)\n```") + "<p>after</p>"],
  ["~~~\n```\nx\n~~~~", pre("```\nx")],
  ["```\nshort\n``\n```", pre("short\n``")],
  // A closing "#" run goes only after a space; "C#" keeps its "#".
  ["## Getting started with C#", "<h2>Getting started with C#</h2>"],
  ["# Title #\n### C# ##\n## Version 2#\n# foo \\#", "<h1>Title</h1><h3>C#</h3><h2>Version 2#</h2><h1>foo #</h1>"],
  // "\|" is a pipe inside its cell, code spans included.
  ["| code | meaning |\n|---|---|\n| `a \\| b` | bitwise or |\n| a \\|\\| b | logical or |",
    "<table><thead><tr><th>code</th><th>meaning</th></tr></thead><tbody><tr><td><code>a | b</code></td><td>bitwise or</td></tr>" +
    "<tr><td>a || b</td><td>logical or</td></tr></tbody></table>"],
  // The first word after the fence is the language, the rest of the line is ignored; after
  // backticks it may hold no backtick, so a line of inline code is no fence.
  ['```python title="app.py"\nprint("hi")\n```\nRun it with *python*.', pre("print(&quot;hi&quot;)") + "<p>Run it with <em>python</em>.</p>"],
  ["~~~ js {1,3} `x`\nlet a;\n~~~\nafter", pre("let a;") + "<p>after</p>"],
  ["```ls``` lists files", "<p><code>ls</code> lists files</p>"],
  // A code span closes at a run of exactly its own length; one space on both sides is stripped.
  ["Define ``__init__`` and use `` `x` `` or ``a`b``.", "<p>Define <code>__init__</code> and use <code>`x`</code> or <code>a`b</code>.</p>"],
  ["`` ` `` and ``` `` ```, `  ` and ` a`", "<p><code>`</code> and <code>``</code>, <code>  </code> and <code> a</code></p>"],
  ["a `` b ` c", "<p>a `` b ` c</p>"],
  // A fence indented to an item's text belongs to the item, without that indentation, and the list
  // goes on after it; one indented less ends the list, which starts again at its number.
  ['1. Install:\n   ```bash\n   pip install torch\n   ```\n2. Write app.py:\n\n   ```python\n   def main():\n       print("hi")\n   ```\n\n3. Run it',
    "<ol><li>Install:" + pre("pip install torch") + "</li><li>Write app.py:" + pre("def main():\n    print(&quot;hi&quot;)") + "</li><li>Run it</li></ol>"],
  ["- Note\n  ~~~\n  x\n\n    y\n  ~~~\n\nAfter", "<ul><li>Note" + pre("x\n\n  y") + "</li></ul><p>After</p>"],
  ["1. a\n  ```\n  x\n  ```\n2. b", "<ol><li>a</li></ol>" + pre("x") + '<ol start="2"><li>b</li></ol>'],
  ["  ```\n  if a:\n      b\n c\n  ```", pre("if a:\n    b\nc")],
  // A backslash before ASCII punctuation shows that character, outside code.
  ["2 \\* 3 = 6, my\\_var and \\# here", "<p>2 * 3 = 6, my_var and # here</p>"],
  ["\\# Not a heading\n\\- not a list\n1\\. not a list either", "<p># Not a heading<br>- not a list<br>1. not a list either</p>"],
  ["C:\\Users\\me, \\\\server, `\\*` and \\*\\*kept\\*\\*", "<p>C:\\Users\\me, \\server, <code>\\*</code> and **kept**</p>"],
  ["\\[not a link\\](x), \\<b\\> and \\`not code`", "<p>[not a link](x), &lt;b&gt; and `not code`</p>"],
  ['[a\\]b](https://x.example/my\\_page "say \\*hi\\*")', '<p><a href="https://x.example/my_page" target="_blank" rel="noopener noreferrer" title="say *hi*">a]b</a></p>'],
];
for (const [text, html] of ordinary) assert.strictEqual(md(text), html, text);

// An answer of any length renders in time proportional to its length: shapes on which the former
// patterns backtracked (cubic for a heading, quadratic for the rest) or nested without end.
const L = 200000;
const spaces = " ".repeat(L);
const shapes = [
  ["[".repeat(L), (html) => html === `<p>${"[".repeat(L)}</p>`],
  ["[a](".repeat(L / 4), (html) => html === `<p>${"[a](".repeat(L / 4)}</p>`],
  ['[a](b "'.repeat(L / 7), (html) => html === `<p>${"[a](b &quot;".repeat(L / 7)}</p>`],
  ["[`".repeat(L / 2), (html) => html.startsWith("<p>[<code>[</code>[<code>[</code>")],
  ["# a" + spaces + "x\u2028", (html) => html === `<h1>a${spaces}x</h1>`],
  ["- " + spaces + "x\u2028", (html) => html === "<ul><li>x\u2028</li></ul>"],
  ["```" + spaces + "a b", (html) => html === pre("")],
  ["```" + spaces + "a`", (html) => html === `<p>\`\`\`${spaces}a\`</p>`],
  // Backtick runs of every length up to 630, none closed.
  [Array.from({length: 630}, (_, k) => "`".repeat(k + 1)).join("a"), (html) => !html.includes("<code>")],
  ["| a | b |\n|---|---|\n" + "a".repeat(L), (html) => html.endsWith(`</table><p>${"a".repeat(L)}</p>`)],
  ["**" + "a".repeat(L), (html) => html === `<p>**${"a".repeat(L)}</p>`],
  // Openers that never close, then closers of another kind that each could search them all.
  ["*a ".repeat(L / 6) + "b_ ".repeat(L / 6), (html) => html === `<p>${"*a ".repeat(L / 6) + "b_ ".repeat(L / 6)}</p>`],
  ["**a ".repeat(L / 8) + "b* ".repeat(L / 6), (html) => html.startsWith("<p>**a **a") && html.endsWith("b</em> </p>")],
  // Quotes nest 32 deep; deeper markers stay text.
  ["> ".repeat(L / 2), (html) => html.startsWith("<blockquote>".repeat(32) + "<p>&gt; &gt;")],
];
for (const [text, check] of shapes) assert.ok(check(md(text)), JSON.stringify(text.slice(0, 30)));
// A table has at most 64 columns, so that short rows cannot each grow to the width of a long header.
const table = (columns) => "|" + "h|".repeat(columns) + "\n|" + "---|".repeat(columns) + "\n|x\n".repeat(3);
assert.ok(md(table(64)).startsWith("<table>"));
assert.ok(md(table(65)).startsWith("<p>|h|h|"));

// Storage and theme
same(page.readHistory("{bad"), []);
same(page.readHistory('{"a":1}'), []);
assert.strictEqual(page.themeOf("system"), "dark");
assert.strictEqual(page.themeOf("light"), "light");
assert.match(page.newConversationId(), /^c_[0-9a-z]+_[0-9a-z]{5}$/);
console.log("chat page functions: ok");
