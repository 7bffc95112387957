// The multipart upload protocol: init (or instant), held parts, presigned part addresses, complete, abort.
export function uploadRoutes(router, standin, requireUser) {
  const { uploads } = standin;

  router.post('/uploads/init', requireUser, async (req, res) => {
    res.json(await uploads.init(req.user, req.body));
  });

  router.get('/uploads/:id/parts', requireUser, (req, res) => {
    res.json(uploads.listParts(req.user, req.params.id));
  });

  router.post('/uploads/:id/parts', requireUser, (req, res) => {
    res.json(uploads.presign(req.user, req.params.id, req.body));
  });

  router.post('/uploads/:id/complete', requireUser, async (req, res) => {
    res.json(await uploads.complete(req.user, req.params.id, req.body));
  });

  router.delete('/uploads/:id', requireUser, async (req, res) => {
    await uploads.abort(req.user, req.params.id);
    res.status(204).end();
  });
}
