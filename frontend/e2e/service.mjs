// The service the built page talks to. The page's edition sends every request to
// https://localhost:47443/v1; here a small fake answers "/health" with the edition a test
// asks for, and any other service path with 404.

const SERVICE_ORIGIN = 'https://localhost:47443'

export async function startServicePeer() {
  /** Health answers given per browser context. @type {WeakMap<object, number>} */
  const healthAnswers = new WeakMap()
  return {
    origin: SERVICE_ORIGIN,
    /**
     * Answers the context's service requests; `edition` null leaves it out of "/health".
     * @param {import('playwright-core').BrowserContext} context
     * @param {{ edition?: string | null }} health
     */
    async attach(context, health) {
      await context.route(`${SERVICE_ORIGIN}/**`, async (route) => {
        const request = route.request()
        const cors = { 'Access-Control-Allow-Origin': request.headers()['origin'] ?? '*' }
        if (new URL(request.url()).pathname === '/v1/health') {
          const body = health.edition == null ? { status: 'ok' } : { status: 'ok', edition: health.edition }
          await route.fulfill({ status: 200, contentType: 'application/json', headers: cors, body: JSON.stringify(body) })
          healthAnswers.set(context, (healthAnswers.get(context) ?? 0) + 1)
        } else {
          await route.fulfill({ status: 404, contentType: 'application/json', headers: cors, body: '{"message":"Not Found"}' })
        }
      })
    },
    /** Resolves once the page's "/health" request has been answered. @param {import('playwright-core').Page} page */
    async waitForHealth(page) {
      const context = page.context()
      const deadline = Date.now() + 10_000
      while (!healthAnswers.get(context)) {
        if (Date.now() > deadline) throw new Error('the page never asked for /health')
        await new Promise((resolve) => setTimeout(resolve, 25))
      }
    },
    async close() {},
  }
}
