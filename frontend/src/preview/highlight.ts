import hljs from 'highlight.js/lib/core'
import bash from 'highlight.js/lib/languages/bash'
import c from 'highlight.js/lib/languages/c'
import cpp from 'highlight.js/lib/languages/cpp'
import csharp from 'highlight.js/lib/languages/csharp'
import css from 'highlight.js/lib/languages/css'
import dockerfile from 'highlight.js/lib/languages/dockerfile'
import dos from 'highlight.js/lib/languages/dos'
import go from 'highlight.js/lib/languages/go'
import gradle from 'highlight.js/lib/languages/gradle'
import ini from 'highlight.js/lib/languages/ini'
import java from 'highlight.js/lib/languages/java'
import javascript from 'highlight.js/lib/languages/javascript'
import json from 'highlight.js/lib/languages/json'
import kotlin from 'highlight.js/lib/languages/kotlin'
import less from 'highlight.js/lib/languages/less'
import markdown from 'highlight.js/lib/languages/markdown'
import php from 'highlight.js/lib/languages/php'
import powershell from 'highlight.js/lib/languages/powershell'
import properties from 'highlight.js/lib/languages/properties'
import python from 'highlight.js/lib/languages/python'
import ruby from 'highlight.js/lib/languages/ruby'
import rust from 'highlight.js/lib/languages/rust'
import scss from 'highlight.js/lib/languages/scss'
import sql from 'highlight.js/lib/languages/sql'
import swift from 'highlight.js/lib/languages/swift'
import typescript from 'highlight.js/lib/languages/typescript'
import xml from 'highlight.js/lib/languages/xml'
import yaml from 'highlight.js/lib/languages/yaml'

// Only the grammars previews need: the full set would triple the highlighter's size.
const GRAMMARS = {
  bash,
  c,
  cpp,
  csharp,
  css,
  dockerfile,
  dos,
  go,
  gradle,
  ini,
  java,
  javascript,
  json,
  kotlin,
  less,
  markdown,
  php,
  powershell,
  properties,
  python,
  ruby,
  rust,
  scss,
  sql,
  swift,
  typescript,
  xml,
  yaml,
}
for (const [name, grammar] of Object.entries(GRAMMARS)) hljs.registerLanguage(name, grammar)

const ALIASES: Record<string, string> = {
  js: 'javascript',
  mjs: 'javascript',
  cjs: 'javascript',
  jsx: 'javascript',
  ts: 'typescript',
  tsx: 'typescript',
  sh: 'bash',
  shell: 'bash',
  zsh: 'bash',
  py: 'python',
  html: 'xml',
  vue: 'xml',
  svg: 'xml',
  yml: 'yaml',
}

export function escapeHtml(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
}

function grammarName(language: string | undefined): string | null {
  const lower = (language ?? '').trim().toLowerCase()
  if (lower === '') return null
  const name = Object.prototype.hasOwnProperty.call(ALIASES, lower) ? ALIASES[lower]! : lower
  return Object.prototype.hasOwnProperty.call(GRAMMARS, name) ? name : null
}

/** Highlighted HTML of the text; the escaped text when the language is unknown or the highlighter fails. */
export function highlightCode(text: string, language?: string): string {
  const name = grammarName(language)
  if (name === null) return escapeHtml(text)
  try {
    return hljs.highlight(text, { language: name, ignoreIllegals: true }).value
  } catch {
    return escapeHtml(text)
  }
}

/** The highlighter's colours, for documents that show highlighted code. */
export const HIGHLIGHT_THEME = `
.hljs { color: #e8e6f3; }
.hljs-comment, .hljs-quote { color: #7d7896; font-style: italic; }
.hljs-keyword, .hljs-selector-tag.hljs-keyword { color: #c084fc; }
.hljs-string, .hljs-addition { color: #86efac; }
.hljs-number, .hljs-literal { color: #fbbf24; }
.hljs-title, .hljs-section { color: #67e8f9; }
.hljs-attr, .hljs-attribute, .hljs-variable, .hljs-template-variable, .hljs-property { color: #f9a8d4; }
.hljs-type, .hljs-built_in { color: #fda4af; }
.hljs-tag, .hljs-name, .hljs-selector-tag, .hljs-selector-class, .hljs-selector-id { color: #93c5fd; }
.hljs-meta { color: #a5b4fc; }
.hljs-deletion { color: #fca5a5; }
.hljs-emphasis { font-style: italic; }
.hljs-strong { font-weight: 600; }
`
