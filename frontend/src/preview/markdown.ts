import { Marked } from 'marked'
import { highlightCode } from './highlight'

// Loaded with the first Markdown file (marked lives in its own asset).
const markdown = new Marked({
  gfm: true,
  breaks: false,
  async: false,
  renderer: {
    code({ text, lang }) {
      const language = (lang ?? '').trim().split(/\s+/)[0]
      return `<pre><code class="hljs">${highlightCode(text, language)}</code></pre>\n`
    },
  },
})

export function renderMarkdown(text: string): string {
  return markdown.parse(text, { async: false }) as string
}
