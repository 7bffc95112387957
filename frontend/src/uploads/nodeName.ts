// The name rule for every new or renamed node and every uploaded path segment. The service
// applies the same rule; checking first keeps a bad name from costing a request (or, in an
// upload, from failing half-way through a folder tree).

export type NodeNameProblem = 'required' | 'length' | 'characters' | 'dot' | 'trailing' | 'reserved'

/** Longest name, in UTF-16 code units. */
export const NODE_NAME_MAX_LENGTH = 255

// Slash, backslash, colon, asterisk, question mark, double quote, angle brackets, bar, C0 controls.
// eslint-disable-next-line no-control-regex -- C0 controls are among the forbidden characters
const FORBIDDEN_CHARACTERS = /[/\\:*?"<>|\u0000-\u001f]/
const RESERVED_DEVICE = /^(con|prn|aux|nul|com[1-9]|lpt[1-9])(\..*)?$/i

/** The first rule the name breaks, in the order the rules are checked; null when it is valid. */
export function validateNodeName(name: string): NodeNameProblem | null {
  if (name.trim() === '') return 'required'
  if (name.length > NODE_NAME_MAX_LENGTH) return 'length'
  if (FORBIDDEN_CHARACTERS.test(name)) return 'characters'
  if (name === '.' || name === '..') return 'dot'
  if (name.endsWith('.') || name.endsWith(' ')) return 'trailing'
  if (RESERVED_DEVICE.test(name)) return 'reserved'
  return null
}

export interface RejectedUploadPath {
  /** The segments up to and including the failing one, joined with "/". */
  path: string
  reason: NodeNameProblem
}

export interface UploadSelectionCheck<F> {
  accepted: { files: F[]; directories: string[][] }
  rejected: RejectedUploadPath[]
}

/** The path of the first segment that fails, with its reason; null when every segment passes. */
function firstProblem(segments: string[]): RejectedUploadPath | null {
  for (let i = 0; i < segments.length; i += 1) {
    const reason = validateNodeName(segments[i])
    if (reason) return { path: segments.slice(0, i + 1).join('/'), reason }
  }
  return null
}

/**
 * Splits a selection into what can be uploaded and what cannot. Segments are tested as they
 * come (never trimmed). A bad folder is listed once however many items lie under it: the
 * rejections are keyed by the failing path, directories first, then files, first reason kept.
 */
export function validateUploadSelection<F extends { path: string[] }>(selection: { files: F[]; directories: string[][] }): UploadSelectionCheck<F> {
  const rejected = new Map<string, NodeNameProblem>()
  const reject = (problem: RejectedUploadPath) => {
    if (!rejected.has(problem.path)) rejected.set(problem.path, problem.reason)
  }
  const directories: string[][] = []
  for (const directory of selection.directories) {
    const problem = firstProblem(directory)
    if (problem) reject(problem)
    else directories.push(directory)
  }
  const files: F[] = []
  for (const file of selection.files) {
    const problem = firstProblem(file.path)
    if (problem) reject(problem)
    else files.push(file)
  }
  return {
    // Whatever else the selection carries (who chose it) stays with the accepted part.
    accepted: { ...selection, files, directories },
    rejected: [...rejected].map(([path, reason]) => ({ path, reason })),
  }
}
