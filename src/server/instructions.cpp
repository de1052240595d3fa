// The instructions the server gives a client at initialize: the template
// syntax, the tools' abilities and their limits.
#include "server/instructions.h"

namespace korvi::server {
namespace {

// Holds the fixed Markdown guide, in Chinese, that the server sends both as its initialize
// instructions and as the single message of the authoring prompt. It covers path rules and the
// extension whitelist, the tool groups by name, template syntax (output, comments, conditions,
// loops, include/extends/block, script and style content, expressions, filters), custom elements,
// the three URL placeholders, the limits and a suggested workflow. The tool names listed here must
// match those passed to AddTool, since clients call tools by these names. Because this is a raw
// string literal, quotes and backslashes stand as written; the text must never contain the closing
// sequence of the `md` delimiter.
constexpr const char* kInstructions = R"md(# plenora 模板生成 MCP

本服务提供的工具用于在模板目录中创建、编辑 HTML 模板文件，并可在登录业务服务器后预览渲染与上传模板。
编写模板前，请先阅读下面的语法、能力与限制说明。

## 1. 文件与目录能力

- 路径都相对模板根目录并以 `/` 开头，如 `/index.tpl`、`/css/a.css`；`../` 越界与绝对路径会被拒绝。
- 可写入的扩展名白名单：tpl html htm css js mjs json txt md xml svg png jpg jpeg gif webp ico bmp woff woff2 ttf eot
- 工具分为五组：
  - 浏览目录：`list_directory`
  - 读写文件：`read_file` / `write_file` / `edit_file`
  - 目录与路径管理：`create_directory` / `delete_path` / `move_path`
  - 上传资源：`upload_file`
  - 需要业务服务器：`login` / `push_file` / `render_template` / `get_engine_config`
- 模板文件通常以 `.tpl` 结尾。模板之间用模板名互相引用，模板名即相对根目录的路径，如 `index.tpl`、`layout/base.tpl`。
- 引用可以相对当前模板所在目录（`./`、`../`）或根目录，也可以用路径常量 `__DIR__`（当前模板目录）、`__ROOT__` 或 `__APP__`（根目录）。查找时先找当前目录，再找根目录。

## 2. 模板语法

### 输出

- `{{expr}}`：输出表达式的值，并做 HTML 转义。
- `{{#expr}}`、`{{html(expr)}}`、`{{raw(expr)}}`：原样输出，不转义。

```html
<h1>{{title}}</h1>
<div class="content">{{#content}}</div>
```

### 注释

`{{! 注释 }}` 与 `{{/* 注释 */}}` 在渲染时被移除；HTML 注释 `<!-- ... -->` 会保留在输出中。

### 条件

```
{{if a}}...{{else if b}}...{{else}}...{{/if}}
```

`else if` 也可以写成 `elseif`。

### 循环

```
{{each list as item index}}{{index}}. {{item.name}}{{/each}}
{{each list as item}}{{$index}}. {{item}}{{/each}}
{{each list}}{{$index}}. {{$value}}{{/each}}
{{for item of list}}...{{/for}}
{{for item, index of list}}...{{/for}}
{{for item in list}}...{{/for}}
```

只写 `as item` 时索引在 `$index`；不写 `as` 时元素在 `$value`、索引在 `$index`。列表和映射都可遍历，映射的索引是键名。

### 包含、继承、区块与父级内容

```
{{include "./header.tpl" data}}
{{extends "layout/base.tpl"}}
{{block "content"}}默认内容{{/block}}
{{parent}}
```

- `include` 可以附带一个数据表达式；数据是标量时，在被包含的模板中用 `$data` 读取。
- 布局用 `block` 定义区块及默认内容；子模板 `extends` 布局后用同名 `block` 覆盖，在其中用 `parent` 输出原有内容。
- 等价的标签写法：

```html
<include file="./a.tpl" data="{{x}}"></include>
<extend name="layout/base.tpl"></extend>
<block name="content">默认内容</block>
<parent></parent>
```

- 引用路径可以带目录，包括 `../`、`__DIR__` 与 `__ROOT__`，如 `{{include "../common/footer.tpl"}}`、`{{include "__ROOT__/partials/nav.tpl"}}`。

### script 与 style 中的内容

`<script>`、`<style>` 内可用插值、`if`、`each`、`for` 与 `include`，输出不转义；`block`、`extends`、`parent` 不可用。向脚本传数据推荐用 `json()`：

```html
<script>var items = {{json(list)}};</script>
```

### 表达式

- 字面量：双引号、单引号或反引号字符串，数字，`true`、`false`、`null`/`nil`。
- 成员与索引访问：`user.name`、`list[0]`、`map["key"]`；函数调用：`len(list)`。
- 过滤器用 `|` 连接：`{{name | upper}}`。
- 运算符：算术、比较、逻辑运算与三元运算，如 `a + 1`、`a >= b`、`a && !b`、`ok ? "是" : "否"`。

### 内置过滤器与函数

html、raw、upper、lower、trim、trimPrefix、trimSuffix、replace、repeat、contains、hasPrefix、hasSuffix、join、split、len、default、json。

作为过滤器使用时，左侧的值作为第一个参数传入，过滤器可以串接，如 `{{title | trim | upper}}`、`{{summary | default("暂无简介")}}`。

## 3. 自定义元素

- 业务服务器可以注册自定义元素，例如 `<article data-id="{{id}}">...</article>`、`<article-list data-cate="news">...</article-list>`。
- 标签名匹配不区分大小写。不带 `data-` 前缀的属性进入 attrs，带 `data-` 前缀的属性进入 params。
- 元素的方法为子内容提供数据：返回对象时渲染一次，返回列表时每项渲染一次（可用 item 与 index）。
- 有哪些元素与字段以 `get_engine_config` 的结果为准，不要凭空猜测。
- 属性值中可以使用插值，在当前作用域中求值。

## 4. 资源占位符

- `__APP__`：程序（站点根）的 URL 前缀。
- `__ROOT__`：模板目录的 URL 前缀。
- `__DIR__`：当前模板文件所在目录的 URL（与由谁调用无关）。

这三个占位符在模板文本和属性字面值中都会被替换，如 `href="__ROOT__/css/a.css"`。

## 5. 重要边界与限制

- 属性内部不能使用控制结构（if、each、for 等）。
- `<script>`、`<style>` 中不能使用 block、extends 与 parent。
- 完整文档（带 doctype 或 html 元素）按文档解析，并自动补全 head 与 body。
- 结构体数据只暴露导出字段、不含方法；映射与结构体都转为字符串键的作用域。
- include 传入标量数据时，用 `$data` 读取。
- 只有 HTML 格式化元素（a、b、i、em、strong 等）的属性会按规范顺序重排，其他元素保持源码顺序。

## 6. 推荐工作流

1. 用 `list_directory` 了解目录现状。
2. 需要自定义元素时，先用 `get_engine_config` 查看可用元素与字段。
3. 用 `write_file` 写入模板。
4. 用 `render_template` 预览，按返回的错误或警告修正模板。
5. 用 `login` 登录后，以 `push_file` 发布。
)md";

}  // namespace

const std::string& InstructionsText() {
  // Built once, on first call, with thread-safe static initialisation. The MCP server at
  // construction and every prompt request then share this one copy instead of rebuilding it from
  // the literal.
  static const std::string text(kInstructions);
  return text;
}

}  // namespace korvi::server
