// What never leaves the machine in a report: presigned addresses' queries (they are
// credentials), tokens and passwords, and local file paths (they name the user and their files).

const URL_QUERY = /\b((?:https?|wss?|tessaro|asset):\/\/[^\s?#"'<>()]*)[?#][^\s"'<>()]*/gi
/** Local files behind the asset scheme and the loopback media route (its path holds a per-launch secret). */
const LOCAL_URL = /\b((?:asset:\/\/localhost|https?:\/\/(?:127\.0\.0\.1|\[::1\])(?::\d+)?))\/[^\s"'<>()]*/gi
const JWT = /\beyJ[\w-]{4,}\.[\w-]{4,}\.[\w-]*/g
const BEARER = /\b(Bearer)\s+[^\s"',;]+/gi
const SECRET_FIELD = /(["']?\b(?:access_?token|refresh_?token|id_?token|token|password|secret|authorization)["']?\s*[:=]\s*["']?)[^\s"',;&}]+/gi
/** Absolute paths under the places users keep files, up to the end of the line or a quote. */
const UNIX_PATH = /(?:file:\/\/)?(?:~|\/(?:home|Users|root|media|mnt|run\/media|tmp|var\/folders|private|Volumes))\/[^\n"'<>]*/g
const WINDOWS_PATH = /\b[A-Za-z]:\\[^\n"'<>|]*/g

/** The text with credentials and local paths replaced by placeholders. */
export function scrubText(text: string): string {
  return text
    .replace(URL_QUERY, '$1')
    .replace(LOCAL_URL, '$1/<path>')
    .replace(JWT, '<token>')
    .replace(BEARER, '$1 <token>')
    .replace(SECRET_FIELD, '$1<redacted>')
    .replace(UNIX_PATH, '<path>')
    .replace(WINDOWS_PATH, '<path>')
}

/** A request path without its query. */
export function pathOnly(path: string): string {
  return path.split(/[?#]/)[0]
}

const encoder = new TextEncoder()
export const byteLength = (text: string) => encoder.encode(text).length
