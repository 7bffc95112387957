// Previews of stored files: the dialog with its viewers, and the generation of thumbnails,
// posters, sprites and clips.
export { default as TsPreviewDialog } from './TsPreviewDialog.vue'
export { resolvePreviewSpec, previewFailureKind, decodeText, isTooLargeForPreview, type PreviewSpec, type PreviewKind, type PreviewFailure } from './spec'
export type { PreviewFileNode, PreviewReader, ViewerContext } from './viewer'
export * from './record'
export * from './generation'
