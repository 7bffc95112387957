// What an upload submission reports back to the page that started it.

export interface UploadFailure {
  /** The file's relative path joined with "/". */
  path: string
  error: unknown
}

export interface UploadSummary {
  succeeded: number
  cancelled: number
  failures: UploadFailure[]
}
