// A storefront small enough to read at a glance.
const http = require("http");

const products = require("./products.json");
const port = Number(process.env.PORT || 8080);

http
  .createServer((req, res) => {
    if (req.url === "/products") {
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify(products));
      return;
    }
    res.writeHead(200, { "content-type": "text/plain" });
    res.end("demo shop is open\n");
  })
  .listen(port, () => console.log(`listening on ${port}`));
