// @vitest-environment jsdom
// DOMPurify needs a faithful DOM: happy-dom keeps script elements it was told to remove.
import { describe, expect, it } from 'vitest'
import { escapeHtml, highlightCode } from '../src/preview/highlight'
import { buildSandboxDocument, SANDBOX_FRAME_POLICY } from '../src/preview/sandbox'
import { renderMarkdown } from '../src/preview/markdown'

describe('highlightCode', () => {
  it.each([
    ['fn main() { let x = 1; }', 'rust', 'hljs-keyword'],
    ['const a = 1', 'js', 'hljs-keyword'],
    ['echo "hi"', 'zsh', 'hljs-built_in'],
    ['<a href="x">y</a>', 'vue', 'hljs-tag'],
    ['FROM debian:12', 'dockerfile', 'hljs-keyword'],
  ])('%s as %s', (code, language, token) => {
    expect(highlightCode(code, language)).toContain(token)
  })

  it.each([[''], ['brainfuck'], [undefined]])('escapes text for language %s', (language) => {
    expect(highlightCode('<b>&</b>', language)).toBe('&lt;b&gt;&amp;&lt;/b&gt;')
  })

  it('tolerates illegal syntax', () => {
    expect(highlightCode('{{{ ]]] <<<', 'json')).toContain('&lt;')
    expect(escapeHtml('a<b')).toBe('a&lt;b')
  })
})

describe('buildSandboxDocument', () => {
  const risky =
    '<p style="color:red" onclick="x()">t</p><script>alert(1)</script><style>p{}</style><iframe src="x"></iframe>' +
    '<form><input><button>b</button></form><object></object><embed><img src="data:image/png;base64,AA==">'

  it('drops scripts, handlers, styles, forms and embedded content', () => {
    const doc = buildSandboxDocument(risky)
    const body = doc.slice(doc.indexOf('<body>'))
    for (const banned of ['<script', 'onclick', '<style', '<iframe', '<form', '<input', '<button', '<object', '<embed', 'style=']) {
      expect(body).not.toContain(banned)
    }
    expect(body).toContain('<img src="data:image/png;base64,AA==">')
    expect(doc).toContain('<base target="_blank">')
    expect(doc).toContain('<meta name="referrer" content="no-referrer">')
    expect(doc).not.toContain('Content-Security-Policy')
    expect(doc).toContain('#0b0716')
  })

  it('keeps style attributes offline, under a policy that loads nothing from outside', () => {
    const doc = buildSandboxDocument(risky, { offline: true, bare: true, extraStyle: 'x{} </style><script>bad()</script>' })
    expect(doc).toContain(`content="default-src 'none'; img-src data:; font-src data:; style-src 'unsafe-inline'"`)
    expect(doc).toContain('style="color:red"')
    expect(doc).not.toContain('#0b0716')
    // The closing tag inside the style sheet cannot end the element.
    expect(doc.match(/<\/style/gi)).toHaveLength(1)
  })

  it('a local-only document loads no outside picture or media: a remote picture becomes its alt text and a link', () => {
    const html =
      '<p><img src="https://tracker.example/pixel.png?who=me" alt="团队合影"></p>' +
      '<p><img src="//cdn.example/a.png"><img src="data:image/png;base64,AA==" alt="inline" srcset="https://x.example/2x.png 2x"></p>' +
      '<video src="https://v.example/a.mp4" poster="https://v.example/p.jpg"></video><table background="https://b.example/bg.png"><tr><td>x</td></tr></table>'
    const doc = buildSandboxDocument(html, { localOnly: true })
    const body = doc.slice(doc.indexOf('<body>'))
    expect(body).toContain('<span data-ts-remote-image="">团队合影 <a href="https://tracker.example/pixel.png?who=me">https://tracker.example/pixel.png?who=me</a></span>')
    expect(body).toContain('<span data-ts-remote-image=""><a href="//cdn.example/a.png">//cdn.example/a.png</a></span>')
    expect(body).toContain('<img src="data:image/png;base64,AA==" alt="inline">')
    for (const gone of ['<img src="http', '<img src="//', 'srcset', 'poster=', 'src="https://v.example', 'background=']) expect(body).not.toContain(gone)
    expect(doc).toContain(`content="default-src 'none'; img-src data:; font-src data:; style-src 'unsafe-inline'"`)
    // Unlike offline documents, no style attributes.
    expect(buildSandboxDocument('<p style="color:red">x</p>', { localOnly: true })).not.toContain('style="color:red"')
  })

  it('frames run no script', () => {
    expect(SANDBOX_FRAME_POLICY).toBe('allow-popups allow-popups-to-escape-sandbox')
  })
})

describe('renderMarkdown', () => {
  it('renders GitHub-flavoured Markdown without turning single line breaks into breaks, with highlighted fences', () => {
    const html = renderMarkdown('# 标题\nline one\nline two\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n```ts\nconst x: number = 1\n```\n')
    expect(html).toContain('<h1>标题</h1>')
    expect(html).not.toContain('<br>')
    expect(html).toContain('<table>')
    expect(html).toContain('<pre><code class="hljs"><span class="hljs-keyword">const</span>')
  })
})
