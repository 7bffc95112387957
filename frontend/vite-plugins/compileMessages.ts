import { baseCompile } from '@intlify/message-compiler'

/**
 * The message catalogues, compiled when the page is built: the built page carries every message
 * as the syntax tree the catalogue runtime formats directly, and leaves the message compiler out
 * (a smaller first script, and no message parsed while the first page renders).
 */

export type MessageTree = { [key: string]: string | MessageTree }
export type CompiledTree = { [key: string]: CompiledMessage | CompiledTree }
/** A compiled message: the runtime's minified syntax tree (`t` 0 marks its root). */
export type CompiledMessage = { t: 0; [key: string]: unknown }

/** Compiles every text of a catalogue; a message that does not compile stops the build. */
export function precompileCatalogue(locale: string, tree: MessageTree, prefix = ''): CompiledTree {
  const out: CompiledTree = {}
  for (const [name, value] of Object.entries(tree)) {
    const key = prefix ? `${prefix}.${name}` : name
    if (typeof value !== 'string') {
      out[name] = precompileCatalogue(locale, value, key)
      continue
    }
    const { ast } = baseCompile(value, {
      jit: true,
      minify: true,
      location: false,
      onError(error) {
        throw new Error(`message ${locale} ${key} does not compile: ${error.message}`)
      },
    })
    out[name] = ast as unknown as CompiledMessage
  }
  return out
}
