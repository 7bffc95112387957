import { request, transferLimitMs, withinLimit } from './limits'
import type { EncodedAsset, PreviewContext } from './types'

/** Presigns one upload per slot, PUTs the assets in parallel and answers slot → object key; each request within its limit. */
export async function uploadPreviewAssets(context: PreviewContext, nodeId: string, assets: Array<[slot: string, asset: EncodedAsset]>): Promise<Record<string, string>> {
  const bySlot = new Map(assets)
  const { uploads } = await request('预览上传签名', () =>
    context.api.files.presignPreview(
      nodeId,
      assets.map(([slot, asset]) => ({ slot, contentType: asset.contentType, size: asset.blob.size })),
    ),
  )
  const keys: Record<string, string> = {}
  await Promise.all(
    uploads.map(async (upload) => {
      const asset = bySlot.get(upload.slot)
      if (!asset) throw new Error(`预签名槽位不匹配：${upload.slot}`)
      await withinLimit('预览对象上传', transferLimitMs(asset.blob.size), () => context.put(upload.url, asset.contentType, asset.blob))
      keys[upload.slot] = upload.key
    }),
  )
  return keys
}
