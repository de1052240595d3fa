// The demo site that scripts/demo.sh publishes and the browser test opens: a
// layout split into top and bottom templates, an included header, a
// stylesheet, two article-lists of seeded categories and the detail template
// (content.tpl) that renders /content/{id}.

export const SITE_FILES = {
  '/css/site.css': `body{margin:0;font:15px/1.6 "WenQuanYi Micro Hei",sans-serif;
  background:#f3f5f8;color:#1f2933}
header.top{background:#1d3557;padding:18px 32px;display:flex;align-items:baseline;gap:24px}
h1.brand{margin:0;font-size:24px;color:rgb(241, 250, 238)}
header.top nav a{color:#a8dadc;text-decoration:none;margin-right:14px}
main{display:grid;grid-template-columns:1fr 1fr;gap:20px;padding:24px 32px}
section.box{background:#fff;border-radius:8px;padding:14px 20px;
  box-shadow:0 1px 3px rgba(0,0,0,.12)}
section.box h2{margin:0 0 8px;font-size:17px;color:#e63946}
ul.news{margin:0;padding-left:18px}
ul.news a{color:#1d3557}
ul.news small{color:#6b7785;margin-left:8px}
div.detail{grid-column:1/3;background:#fff;border-radius:8px;padding:16px 24px}
footer{padding:8px 32px;color:#6b7785;font-size:13px}
`,
  '/layout/top.tpl': `<!doctype html>
<html lang="zh"><head><meta charset="utf-8"><title>{{title | default("Korvi demo")}}</title>
<link rel="stylesheet" href="__ROOT__/css/site.css"></head>
<body>
{{include "../partials/header.tpl"}}
<main>
`,
  '/layout/bottom.tpl': `</main>
<footer>Published with korvi-mcp push_file · served by korvi-devserver</footer>
</body></html>
`,
  '/partials/header.tpl': `<header class="top"><h1 class="brand">Korvi demo</h1>
<nav><a href="__APP__/">首页</a><a href="__APP__/_files">文件</a></nav></header>
`,
  '/index.tpl': `{{include "layout/top.tpl"}}
<section class="box"><h2>公司新闻</h2><ul class="news">
<article-list data-cate="company-news">
  <li><a href="__APP__{{item.detail_path}}">{{item.title}}</a><small>{{item.summary}}</small></li>
</article-list>
</ul></section>
<section class="box"><h2>手机</h2><ul class="news">
<article-list data-cate="phones">
  <li><a href="__APP__{{item.detail_path}}">{{item.title}}</a><small>{{item.summary}}</small></li>
</article-list>
</ul></section>
{{include "layout/bottom.tpl"}}
`,
  '/content.tpl': `{{include "layout/top.tpl"}}
<div class="detail"><h2>{{title}}</h2><p><em>{{summary}}</em></p>{{html(body)}}
<p><a href="__APP__/">返回首页</a></p></div>
{{include "layout/bottom.tpl"}}
`,
};

// Writes each file into korvi-mcp's template directory and publishes it;
// `call(name, args)` runs one tool and throws on an error result.
export async function publishSite(call, files = SITE_FILES) {
  for (const [path, content] of Object.entries(files)) {
    await call('write_file', { path, content });
    await call('push_file', { path });
  }
}
