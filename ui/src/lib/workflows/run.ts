// One workflow run with no one watching: the prompt's mentions read within the budget, the
// pinned connection and model with the workspace's tools in a loop like a chat turn, and
// no question to the owner (an over-budget read keeps what fits, the shell is refused, and
// so is a web call once the run holds the owner's content, since no one can approve it).
// The chat is written only once the loop is done, so a failed or stopped run stores nothing.

import {
  composeMessage,
  keptOrOmitted,
  MAX_FILE_BYTES,
  newAllowance,
  renderFull,
  resolveMentions,
  toolListing,
  type AttachedFile,
  type Invoke,
  type ReadDeps,
} from '../chat/attachments';
import { budgetAfter, fitFiles } from '../chat/budget';
import { overrideOptions, reasoningOptions, type ModelCapabilities } from '../chat/capabilities';
import type { AppendMessage, ChatFiles, ToolOutcome } from '../chat/chatStore.svelte';
import { fileReader, gatherReadFiles, noReadableFiles, RepeatGuard, type FileReader } from '../chat/interactive';
import type { ChatClient, ChatMessage, ChatRequest, StopReason, ToolCall, ToolDef, Usage } from '../chat/types';
import { rootForPath as longestRoot } from '../contexts/keys';
import type { ToolEnv } from '../sources/sources.svelte';
import { holdsOwnerContent } from '../tools/run';
import type { Connection } from '../storage/connections';
import type { Workspace } from '../storage/chatFiles';
import type { RunResult, Workflow } from './store.svelte';

export const BASH_DISABLED = '[bash_exec is disabled for unattended workflow runs]';

export interface RunDeps {
  /** The workspaces that are not archived and whose folder exists. */
  workspaces(): Promise<Workspace[]>;
  connections(): Connection[];
  client(connection: Connection): Promise<ChatClient>;
  capabilities: ModelCapabilities;
  /** The tools a run environment offers. */
  tools(env: ToolEnv): ToolDef[];
  /** `holdsOwnerContent` set, with no one to ask, refuses a web call (the dispatcher's rule). */
  runTool(call: ToolCall, context: { env: ToolEnv; signal: AbortSignal; budgetTokens: number; holdsOwnerContent: boolean }): Promise<ToolOutcome>;
  /** The run environment of a workspace's contexts (its folders as far as the core holds them). */
  envOf(workspace: Workspace): ToolEnv | Promise<ToolEnv>;
  invoke: Invoke;
  files: Pick<ChatFiles, 'createChat' | 'appendMessage'>;
  systemPreamble(folderRoots: string[]): string;
  toolParam?(tool: string, key: string): number;
  maxToolIterations?(): number;
  streamIdleTimeoutMs?(): number;
}

const abortError = () => Object.assign(new Error('aborted'), { name: 'AbortError' });

/** Kept messages, written to the chat in order once the run is done. */
type Kept = Omit<AppendMessage, 'conversationId'>;

export const runBudgetNote = (kept: number, total: number) =>
  `(Note: referenced content exceeded the run's context budget — included ${kept} of ${total} item(s) in full, omitted the rest.)`;
const toolBudgetNote = (kept: number, total: number) =>
  `(Note: content exceeded the run's context budget — included ${kept} of ${total} item(s) in full, omitted the rest.)\n\n`;

export async function runWorkflow(w: Workflow, { signal = new AbortController().signal }: { signal?: AbortSignal }, deps: RunDeps): Promise<RunResult> {
  const workspace = (await deps.workspaces()).find((x) => x.id === w.workspace_id);
  if (!workspace) throw new Error('workspace not found (deleted or archived)');
  const connection = deps.connections().find((c) => c.id === w.provider_id);
  if (!connection) throw new Error('pinned provider no longer exists');
  const client = await deps.client(connection);
  const kind = String(connection.kind);
  const caps = deps.capabilities;
  const limit = caps.contextLimitFor(connection.id, w.model, kind);
  const env = await deps.envOf(workspace);
  const maxBytes = deps.toolParam?.('read_files', 'max_bytes') ?? MAX_FILE_BYTES;

  // The prompt's mentions, never a question: what does not fit is left out with a note.
  const quiet = () => {};
  const readDeps: ReadDeps = { invoke: deps.invoke, allowance: newAllowance() };
  const { files, refMap } = await resolveMentions(w.prompt, (p) => longestRoot(env.folderRoots, p), quiet, quiet, readDeps);
  const budget = budgetAfter(limit, 0);
  let content: string;
  if (files.reduce((n, f) => n + f.tokens, 0) > budget) {
    const kept = new Set(fitFiles(files, budget).map((f) => f.abs_path));
    content = composeMessage(w.prompt, [], refMap, keptOrOmitted(kept), { truncateNote: runBudgetNote(kept.size, files.length) });
  } else content = composeMessage(w.prompt, [], refMap);
  if (signal.aborted) throw abortError();

  const tools = deps.tools(env).filter((t) => t.name !== 'bash_exec');
  const options: Omit<ChatRequest, 'model' | 'messages' | 'signal'> = {};
  if (tools.length) options.tools = tools;
  Object.assign(options, overrideOptions(caps.getLlamaOverrides(connection.id, w.model)));
  if (kind === 'llama_cpp') {
    options.nCtx = caps.llamaNCtx(connection.id, w.model);
    options.streamIdleTimeoutMs = deps.streamIdleTimeoutMs?.() ?? 180_000;
  }
  Object.assign(
    options,
    reasoningOptions(caps, connection.id, w.model, {
      chatThinking: w.enable_thinking,
      chatEffort: w.reasoning_effort,
      thinkingDefault: null,
      reasoningEffortDefault: null,
    }),
  );

  const system = [deps.systemPreamble(env.folderRoots), connection.system_prompt?.trim() ?? ''].filter((s) => s !== '').join('\n\n');
  const history: ChatMessage[] = [...(system ? [{ role: 'system' as const, content: system }] : []), { role: 'user', content }];
  const kept: Kept[] = [{ role: 'user', content, originalUserText: content !== w.prompt ? w.prompt : undefined }];
  const guard = new RepeatGuard();
  const rounds = Math.max(1, deps.maxToolIterations?.() ?? 8);

  for (let r = 0; r < rounds; r++) {
    if (signal.aborted) throw abortError();
    const round = await streamRound(client, { model: w.model, messages: history, signal, ...options });
    if (signal.aborted) throw abortError();
    if (!round.content && round.calls.length === 0) throw new Error('empty response from model');
    kept.push({
      role: 'assistant',
      content: round.content,
      inputTokens: round.usage?.inputTokens,
      outputTokens: round.usage?.outputTokens,
      toolCalls: round.calls.length ? round.calls : undefined,
      thinking: round.thinking || undefined,
      wasTruncated: round.stop === 'max_tokens' ? true : undefined,
    });
    history.push({ role: 'assistant', content: round.content, toolCalls: round.calls.length ? round.calls : undefined });
    if (round.stop !== 'tool_use' || round.calls.length === 0) break;

    const toolBudget = budgetAfter(limit, (round.usage?.inputTokens ?? 0) + (round.usage?.outputTokens ?? 0));
    for (const call of round.calls) {
      if (signal.aborted) throw abortError();
      let outcome = guard.check(call);
      if (!outcome) {
        if (call.name === 'read_files') outcome = await unattendedReadFiles(call, env, toolBudget, (root) => fileReader(deps.invoke, maxBytes, root));
        else if (call.name === 'bash_exec') outcome = { content: BASH_DISABLED, isError: true };
        else
          outcome = await deps.runTool(call, { env, signal, budgetTokens: toolBudget, holdsOwnerContent: holdsOwnerContent(history) }).catch((e) => ({
            content: `Error: ${e instanceof Error ? e.message : String(e)}`,
            isError: true,
          }));
        guard.record(call, outcome);
      }
      kept.push({ role: 'tool', content: outcome.content, toolCallId: call.id, isError: outcome.isError ? true : undefined });
      history.push({ role: 'tool', content: outcome.content, toolCallId: call.id, isError: outcome.isError });
    }
    if (r === rounds - 1) kept.push({ role: 'assistant', content: `Stopped after ${rounds} tool iterations.` });
  }

  const chat = await deps.files.createChat({
    workspaceId: workspace.id,
    title: w.name,
    providerId: connection.id,
    model: w.model,
    folderId: w.folder_id,
  });
  for (const m of kept) await deps.files.appendMessage({ ...m, conversationId: chat.id });
  return { conversationId: chat.id, title: w.name };
}

/** `read_files` without the owner: what does not fit the budget is listed as omitted. */
export async function unattendedReadFiles(call: ToolCall, env: ToolEnv, budget: number, readerFor: (root: string) => FileReader): Promise<ToolOutcome> {
  const got = await gatherReadFiles(call, env, [], readerFor);
  if ('content' in got) return got;
  const { files, skipped } = got;
  if (files.length === 0) return noReadableFiles(skipped);
  const note = skipped.length ? `(Note: skipped ${skipped.length} path(s):\n- ${skipped.join('\n- ')})\n\n` : '';
  if (files.reduce((n, f: AttachedFile) => n + f.tokens, 0) <= budget) return { content: note + toolListing(files.map(renderFull)) };
  const kept = new Set(fitFiles(files, budget).map((f) => f.abs_path));
  return { content: note + toolBudgetNote(kept.size, files.length) + toolListing(files.map(keptOrOmitted(kept))) };
}

async function streamRound(client: ChatClient, request: ChatRequest) {
  const round: { content: string; thinking: string; calls: ToolCall[]; stop?: StopReason; usage?: Usage } = { content: '', thinking: '', calls: [] };
  for await (const chunk of client.chat(request)) {
    if ('content' in chunk && chunk.content) round.content += chunk.content;
    if ('thinking' in chunk) round.thinking += chunk.thinking;
    if ('toolCall' in chunk) round.calls.push(chunk.toolCall);
    if ('usage' in chunk && chunk.usage && !chunk.done) round.usage = chunk.usage;
    if (chunk.done) {
      if (chunk.usage) round.usage = chunk.usage;
      if (chunk.stopReason) round.stop = chunk.stopReason;
      break;
    }
  }
  return round;
}

