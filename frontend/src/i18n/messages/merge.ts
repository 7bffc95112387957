export type MessageTree = { [key: string]: string | MessageTree }

/** The same keys as `T`, each a text: the shape another language's catalogue must have. */
export type DeepStrings<T> = { [K in keyof T]: T[K] extends string ? string : DeepStrings<T[K]> }

type Intersection<U> = (U extends unknown ? (value: U) => void : never) extends (value: infer I) => void ? I : never

/**
 * Joins the shared catalogue and the catalogues of each area into one. Areas may add keys to
 * a namespace another area also fills (the files page and the lists both use "files"), but a
 * key defined twice is a mistake and stops the start.
 */
export function mergeMessages<T extends MessageTree, A extends MessageTree[]>(base: T, ...areas: A): T & Intersection<A[number]> {
  const out: MessageTree = structuredClone(base)
  for (const area of areas) mergeInto(out, area, '')
  return out as T & Intersection<A[number]>
}

function mergeInto(target: MessageTree, source: MessageTree, path: string): void {
  for (const [name, value] of Object.entries(source)) {
    const key = path ? `${path}.${name}` : name
    const existing = target[name]
    if (existing === undefined) {
      target[name] = typeof value === 'string' ? value : structuredClone(value)
    } else if (typeof existing !== 'string' && typeof value !== 'string') {
      mergeInto(existing, value, key)
    } else {
      throw new Error(`message key defined twice: ${key}`)
    }
  }
}
